package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"encoding/pem"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

const testKey = "test-api-key"

// testEmulator runs the emulator in this process; the tests reach it only over the network.
type testEmulator struct {
	t    *testing.T
	url  string // base URL of the platform endpoints
	root string // scheme://host:port
}

func startEmulator(t *testing.T, args ...string) *testEmulator {
	t.Helper()
	cfg, err := parseFlags(append([]string{"-api-key", testKey, "-base", "/api/v1"}, args...), io.Discard)
	if err != nil {
		t.Fatal(err)
	}
	emu, err := newEmulator(cfg, log.New(io.Discard, "", 0))
	if err != nil {
		t.Fatal(err)
	}
	info, err := emu.start()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(emu.shutdown)
	return &testEmulator{t: t, url: info.URL, root: "http://" + info.Listen}
}

func (te *testEmulator) do(method, url, token, contentType, body string) (int, string) {
	te.t.Helper()
	req, err := http.NewRequest(method, url, strings.NewReader(body))
	if err != nil {
		te.t.Fatal(err)
	}
	if token != "" {
		req.Header.Set(headerAPIToken, token)
	}
	if contentType != "" {
		req.Header.Set("Content-Type", contentType)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		te.t.Fatal(err)
	}
	defer resp.Body.Close()
	data, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(data)
}

func (te *testEmulator) admin(method, path string, body any, into any) int {
	te.t.Helper()
	var reader io.Reader
	if body != nil {
		data, _ := json.Marshal(body)
		reader = bytes.NewReader(data)
	}
	req, _ := http.NewRequest(method, te.root+adminPrefix+path, reader)
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		te.t.Fatal(err)
	}
	defer resp.Body.Close()
	if into != nil {
		if err := json.NewDecoder(resp.Body).Decode(into); err != nil {
			te.t.Fatalf("%s %s: %v", method, path, err)
		}
	}
	return resp.StatusCode
}

func creationJSON(browserType string, proxyPort int, browserArgs string) string {
	return fmt.Sprintf(`{"projectId":"proj","browser":{"browserType":%q,"version":"120","platform":"WINDOWS_10_64"},`+
		`"browserArgs":%q,"cdpPort":41235,"proxyPort":%d,"marionettePort":-1,"foxDriverPort":-2}`,
		browserType, browserArgs, proxyPort)
}

func (te *testEmulator) createSession(browserType string, proxyPort int, browserArgs string) string {
	te.t.Helper()
	status, body := te.do("POST", te.url+"/connect/cypress", testKey, "application/json", creationJSON(browserType, proxyPort, browserArgs))
	if status != 200 {
		te.t.Fatalf("creation: %d %s", status, body)
	}
	var id string
	if err := json.Unmarshal([]byte(body), &id); err != nil || id == "" {
		te.t.Fatalf("creation reply %q is not a JSON string: %v", body, err)
	}
	return id
}

func TestRESTEndpointsCheckTheContract(t *testing.T) {
	te := startEmulator(t, "-no-browser")
	good := creationJSON("CHROME", 23456, "--remote-debugging-port=1 <&>")
	cases := []struct {
		name, token, contentType, body string
		status                         int
	}{
		{"valid", testKey, "application/json", good, 200},
		{"with slotId", testKey, "application/json", strings.Replace(good, `"browserArgs"`, `"slotId":"s","browserArgs"`, 1), 200},
		{"wrong token", "other", "application/json", good, 401},
		{"no token", "", "application/json", good, 401},
		{"wrong content type", testKey, "text/plain", good, 415},
		{"member in other case", testKey, "application/json", strings.Replace(good, "projectId", "projectID", 1), 400},
		{"unknown member", testKey, "application/json", strings.Replace(good, `"cdpPort"`, `"x":1,"cdpPort"`, 1), 400},
		{"missing member", testKey, "application/json", strings.Replace(good, `,"foxDriverPort":-2`, "", 1), 400},
		{"unknown browser member", testKey, "application/json", strings.Replace(good, `"platform"`, `"os":"x","platform"`, 1), 400},
		{"port as text", testKey, "application/json", strings.Replace(good, `"cdpPort":41235`, `"cdpPort":"41235"`, 1), 400},
		{"port out of range", testKey, "application/json", strings.Replace(good, `"proxyPort":23456`, `"proxyPort":70000`, 1), 400},
		{"data after the object", testKey, "application/json", good + `{}`, 400},
		{"unknown browser type", testKey, "application/json", strings.Replace(good, "CHROME", "chrome", 1), 400},
	}
	for _, c := range cases {
		status, body := te.do("POST", te.url+"/connect/cypress", c.token, c.contentType, c.body)
		if status != c.status {
			t.Errorf("%s: status %d (%s), want %d", c.name, status, body, c.status)
		}
	}

	id := te.createSession("CHROME", 23456, "")
	for _, c := range []struct {
		method, path, token string
		status              int
	}{
		{"GET", "", testKey, 200}, // the API root: the key is checked, nothing is created
		{"GET", "/", testKey, 200},
		{"GET", "", "other", 401},
		{"POST", "", testKey, 405},
		{"GET", "/heartbeat/cypress/" + id, testKey, 200},
		{"GET", "/heartbeat/cypress/" + id, "other", 401},
		{"GET", "/heartbeat/cypress/unknown", testKey, 404},
		{"POST", "/heartbeat/cypress/" + id, testKey, 405},
		{"DELETE", "//connect/cypress/" + id, testKey, 200}, // a base URI with a trailing slash
		{"DELETE", "/connect/cypress/" + id, testKey, 404},
		{"GET", "/heartbeat/cypress/" + id, testKey, 404},
	} {
		if status, body := te.do(c.method, te.url+c.path, c.token, "", ""); status != c.status {
			t.Errorf("%s %s: status %d (%s), want %d", c.method, c.path, status, body, c.status)
		}
	}

	if status, body := te.do("GET", strings.TrimSuffix(te.url, "/v1"), testKey, "", ""); status != 404 {
		t.Errorf("GET of a path above the API root: status %d (%s), want 404", status, body)
	}

	var recorded []recordedRequest
	if status := te.admin("GET", "requests?method=POST&min=1", nil, &recorded); status != 200 {
		t.Fatalf("requests: %d", status)
	}
	first := recorded[0]
	if first.Body != good || first.Headers["Quorbit.api-Token"][0] != testKey || first.Path != "/api/v1/connect/cypress" || first.Status != 200 {
		t.Errorf("first recorded request: %+v", first)
	}
	if status := te.admin("GET", "requests?method=DELETE&path_contains=//connect&min=1&timeout_ms=0", nil, &recorded); status != 200 {
		t.Errorf("the DELETE with a double slash was not recorded under its own path: %d", status)
	}
	if status := te.admin("GET", "requests?method=PATCH&min=1&timeout_ms=50", nil, &recorded); status != 504 {
		t.Errorf("a wait that cannot be met answered %d", status)
	}
}

func TestFaultRulesChangeTheAnswers(t *testing.T) {
	te := startEmulator(t, "-no-browser")
	te.admin("POST", "faults", []faultRule{
		{Endpoint: endpointCreate, Status: 201, Body: "created elsewhere", Times: 1},
		{Endpoint: endpointHeartbeat, Status: 500, Body: "down"},
	}, nil)
	body := creationJSON("CHROME", 23456, "")
	if status, text := te.do("POST", te.url+"/connect/cypress", testKey, "application/json", body); status != 201 || text != "created elsewhere" {
		t.Errorf("first creation: %d %q", status, text)
	}
	id := te.createSession("CHROME", 23456, "")
	for i := 0; i < 2; i++ {
		if status, text := te.do("GET", te.url+"/heartbeat/cypress/"+id, testKey, "", ""); status != 500 || text != "down" {
			t.Errorf("heartbeat %d: %d %q", i, status, text)
		}
	}
	te.admin("DELETE", "faults", nil, nil)

	// A hanging creation holds the request until the client gives up.
	te.admin("POST", "faults", faultRule{Endpoint: endpointCreate, Hang: true, Times: 1}, nil)
	ctx, cancel := context.WithTimeout(context.Background(), 300*time.Millisecond)
	defer cancel()
	req, _ := http.NewRequestWithContext(ctx, "POST", te.url+"/connect/cypress", strings.NewReader(body))
	req.Header.Set(headerAPIToken, testKey)
	req.Header.Set("Content-Type", "application/json")
	if resp, err := http.DefaultClient.Do(req); err == nil {
		resp.Body.Close()
		t.Errorf("a hanging creation was answered with %d", resp.StatusCode)
	}
	// A delayed reply still creates the session.
	te.admin("POST", "faults", faultRule{Endpoint: endpointCreate, DelayMs: 100, Times: 1}, nil)
	te.createSession("CHROME", 23456, "")
	if status := te.admin("POST", "faults", map[string]any{"endpoint": "create", "stauts": 500}, nil); status != 400 {
		t.Errorf("a misspelt rule was accepted: %d", status)
	}
}

// tunnelClient is the client end of one tunnel: the WebSocket and the SSH client over it.
type tunnelClient struct {
	ws    *wsConn
	conn  ssh.Conn
	chans <-chan ssh.NewChannel
	reqs  <-chan *ssh.Request
}

func dialTunnel(te *testEmulator, id, kind string, auth []ssh.AuthMethod, textFrames bool) (*tunnelClient, error) {
	te.t.Helper()
	header := http.Header{}
	header.Set(headerAPIToken, testKey)
	dialer := websocket.Dialer{Subprotocols: []string{protocolVersion}, HandshakeTimeout: 10 * time.Second}
	url := "ws" + strings.TrimPrefix(te.url, "http") + "/connect/cypress/" + id + "/" + kind
	ws, resp, err := dialer.Dial(url, header)
	if err != nil {
		status := 0
		if resp != nil {
			status = resp.StatusCode
		}
		return nil, fmt.Errorf("dial status %d: %w", status, err)
	}
	stream := newWSConn(ws)
	var transport net.Conn = stream
	if textFrames {
		transport = textWriter{stream}
	}
	conn, chans, reqs, err := ssh.NewClientConn(transport, "", &ssh.ClientConfig{
		User: "", Auth: auth, HostKeyCallback: ssh.InsecureIgnoreHostKey(), ClientVersion: "SSH-2.0-emulator-test",
		Timeout: 10 * time.Second,
	})
	if err != nil {
		return nil, err
	}
	te.t.Cleanup(func() { conn.Close() })
	return &tunnelClient{ws: stream, conn: conn, chans: chans, reqs: reqs}, nil
}

// textWriter sends the SSH stream in text messages, which the emulator must take as bytes too.
type textWriter struct{ *wsConn }

func (w textWriter) Write(p []byte) (int, error) {
	if err := w.writeMessage(websocket.TextMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

var passwordAuth = []ssh.AuthMethod{ssh.Password("")}

// echoServer answers every connection with what it receives.
func echoServer(t *testing.T) string {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				io.Copy(c, c)
			}()
		}
	}()
	return ln.Addr().String()
}

// roundTrip writes random bytes into rw in the background and checks that they all come back.
func roundTrip(t *testing.T, rw io.ReadWriter, size int) {
	t.Helper()
	sent := make([]byte, size)
	rand.Read(sent)
	go rw.Write(sent)
	got := make([]byte, size)
	if _, err := io.ReadFull(rw, got); err != nil {
		t.Fatalf("reading back %d bytes: %v", size, err)
	}
	if !bytes.Equal(got, sent) {
		t.Fatalf("%d bytes came back changed", size)
	}
}

func TestForwardTunnelJoinsChannelsToTheTarget(t *testing.T) {
	te := startEmulator(t, "-no-browser", "-cdp-target", echoServer(t), "-rekey-bytes", "4096")
	id := te.createSession("CHROME", 23456, "")

	for _, c := range []struct {
		name       string
		auth       []ssh.AuthMethod
		textFrames bool
	}{
		{"method none", nil, false},
		{"empty password", passwordAuth, false},
		{"client writes text messages", nil, true},
	} {
		tc, err := dialTunnel(te, id, kindCDP, c.auth, c.textFrames)
		if err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		ch, reqs, err := tc.conn.OpenChannel(connectChannel, nil)
		if err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		go ssh.DiscardRequests(reqs)
		roundTrip(t, ch, 256*1024) // many key re-exchanges on the way at 4096 bytes
		ch.Close()
		tc.conn.Close()
	}

	tc, err := dialTunnel(te, id, kindCDP, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct {
		chanType string
		extra    []byte
		reason   ssh.RejectionReason
	}{
		{"session", nil, ssh.UnknownChannelType},
		{connectChannel, []byte("x"), ssh.ConnectionFailed},
	} {
		if _, _, err := tc.conn.OpenChannel(c.chanType, c.extra); err == nil || err.(*ssh.OpenChannelError).Reason != c.reason {
			t.Errorf("channel %q with %d extra bytes: %v", c.chanType, len(c.extra), err)
		}
	}
	// The foxdriver tunnel of a session without a target refuses channels.
	fox, err := dialTunnel(te, id, kindFoxdriver, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	if _, _, err := fox.conn.OpenChannel(connectChannel, nil); err == nil {
		t.Error("a channel without a target was accepted")
	}

	// Requests sent by the emulator reach the client; its answers come back to the admin API.
	ch, chReqs, err := tc.conn.OpenChannel(connectChannel, nil)
	if err != nil {
		t.Fatal(err)
	}
	defer ch.Close()
	go func() {
		for req := range tc.reqs {
			req.Reply(req.Type == "accept-me", nil)
		}
	}()
	go func() {
		for req := range chReqs {
			req.Reply(false, nil)
		}
	}()
	var answer peerAnswer
	te.admin("POST", "tunnels/"+kindCDP+"/global-request", map[string]any{"name": "accept-me", "want_reply": true}, &answer)
	if !answer.Answered || !answer.OK {
		t.Errorf("global request: %+v", answer)
	}
	te.admin("POST", "tunnels/"+kindCDP+"/global-request", map[string]any{"name": "no-reply", "want_reply": false}, &answer)
	if !answer.Sent || answer.Answered {
		t.Errorf("global request without reply: %+v", answer)
	}
	var answers map[string]peerAnswer
	te.admin("POST", "tunnels/"+kindCDP+"/channel-request", map[string]any{"name": "x@test", "want_reply": true}, &answers)
	if len(answers) != 1 {
		t.Errorf("channel request answers: %+v", answers)
	}
	for _, a := range answers {
		if !a.Answered || a.OK {
			t.Errorf("channel request: %+v", a)
		}
	}
}

func TestTunnelUpgradeIsChecked(t *testing.T) {
	te := startEmulator(t, "-no-browser")
	id := te.createSession("CHROME", 23456, "")
	wsURL := "ws" + strings.TrimPrefix(te.url, "http") + "/connect/cypress/"
	for _, c := range []struct {
		name, url, token string
		subprotocols     []string
		status           int
	}{
		{"no subprotocol", wsURL + id + "/cdptunnel", testKey, nil, 400},
		{"other subprotocol", wsURL + id + "/cdptunnel", testKey, []string{"v2"}, 400},
		{"wrong token", wsURL + id + "/cdptunnel", "other", []string{protocolVersion}, 401},
		{"unknown session", wsURL + "nope/cdptunnel", testKey, []string{protocolVersion}, 404},
		{"unknown kind", wsURL + id + "/sshtunnel", testKey, []string{protocolVersion}, 404},
	} {
		header := http.Header{}
		header.Set(headerAPIToken, c.token)
		dialer := websocket.Dialer{Subprotocols: c.subprotocols, HandshakeTimeout: 10 * time.Second}
		ws, resp, err := dialer.Dial(c.url, header)
		if err == nil {
			ws.Close()
			t.Errorf("%s: upgraded", c.name)
			continue
		}
		if resp == nil || resp.StatusCode != c.status {
			t.Errorf("%s: %v, want status %d", c.name, err, c.status)
		}
	}
}

func TestProxyTunnelOpensAChannelPerConnection(t *testing.T) {
	te := startEmulator(t, "-no-browser")
	proxyPort, err := freePort()
	if err != nil {
		t.Fatal(err)
	}
	id := te.createSession("CHROME", proxyPort, "")
	tc, err := dialTunnel(te, id, kindProxy, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	// The client side plays Cypress's proxy: it echoes every channel.
	types := make(chan string, 8)
	go func() {
		for nc := range tc.chans {
			types <- nc.ChannelType()
			ch, reqs, err := nc.Accept()
			if err != nil {
				continue
			}
			go ssh.DiscardRequests(reqs)
			go func() {
				defer ch.Close()
				io.Copy(ch, ch)
			}()
		}
	}()
	var listening []event
	if status := te.admin("GET", "events?event=proxy-listening&min=1", nil, &listening); status != 200 {
		t.Fatalf("the proxy port was not opened: %d", status)
	}
	var wg sync.WaitGroup
	for i := 0; i < 4; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			c, err := net.Dial("tcp", "127.0.0.1:"+strconv.Itoa(proxyPort))
			if err != nil {
				t.Error(err)
				return
			}
			defer c.Close()
			roundTrip(t, c, 100*1024)
		}()
	}
	wg.Wait()
	if got := <-types; got != proxyChannel {
		t.Errorf("channel type %q", got)
	}
	if _, _, err := tc.conn.OpenChannel(connectChannel, nil); err == nil {
		t.Error("the proxy tunnel accepted a channel from the client")
	}
}

func TestTunnelFaults(t *testing.T) {
	te := startEmulator(t, "-no-browser", "-cdp-target", echoServer(t))
	id := te.createSession("CHROME", 23456, "")

	for _, c := range []struct {
		auth    string
		methods []ssh.AuthMethod
		ok      bool
	}{
		{authRefuse, passwordAuth, false},
		{authPassword, nil, false},
		{authPassword, passwordAuth, true},
		{authNone, nil, true},
	} {
		te.admin("PUT", "tunnel-settings", map[string]any{"*": map[string]any{"auth": c.auth}}, nil)
		_, err := dialTunnel(te, id, kindCDP, c.methods, false)
		if c.ok != (err == nil) || (err != nil && !strings.Contains(err.Error(), "unable to authenticate")) {
			t.Errorf("auth %s with %d methods: %v", c.auth, len(c.methods), err)
		}
	}

	// The WebSocket is dropped once the channels carried the given number of bytes.
	for _, mode := range []string{closeAbrupt, closeCloseFrame} {
		te.admin("PUT", "tunnel-settings", map[string]any{"cdptunnel": map[string]any{"close_after_bytes": 64 * 1024, "close_mode": mode}}, nil)
		tc, err := dialTunnel(te, id, kindCDP, nil, false)
		if err != nil {
			t.Fatal(err)
		}
		ch, _, err := tc.conn.OpenChannel(connectChannel, nil)
		if err != nil {
			t.Fatal(err)
		}
		go ch.Write(make([]byte, 1<<20))
		n, _ := io.Copy(io.Discard, ch)
		if n >= 1<<20 {
			t.Errorf("%s: all %d bytes came back", mode, n)
		}
		tc.conn.Wait()
	}

	// A late close: the channel's end comes no earlier than the delay after the target's end.
	te.admin("PUT", "tunnel-settings", map[string]any{"cdptunnel": map[string]any{"channel_close_delay_ms": 300}}, nil)
	tc, err := dialTunnel(te, id, kindCDP, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	ch, reqs, err := tc.conn.OpenChannel(connectChannel, nil)
	if err != nil {
		t.Fatal(err)
	}
	ended := time.Now()
	ch.CloseWrite() // the echo target ends in turn
	io.Copy(io.Discard, ch)
	for range reqs {
	}
	if waited := time.Since(ended); waited < 300*time.Millisecond {
		t.Errorf("the channel ended %v after the client's end, before the delay", waited)
	}
	tc.conn.Close()

	// A text message from the emulator lands in the client's byte stream and breaks its SSH.
	te.admin("PUT", "tunnel-settings", map[string]any{}, nil)
	tc, err = dialTunnel(te, id, kindCDP, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	if status := te.admin("POST", "tunnels/cdptunnel/text", map[string]any{"data": "not ssh"}, nil); status != 200 {
		t.Fatalf("text: %d", status)
	}
	if err := tc.conn.Wait(); err == nil {
		t.Error("the SSH connection survived a foreign text message")
	}

	// A black-holed tunnel stays open (the bridge's tests see that it answers nothing).
	tc, err = dialTunnel(te, id, kindCDP, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	if ok, _, err := tc.conn.SendRequest("keepalive@openssh.com", true, nil); err != nil || ok {
		t.Fatalf("before the black hole: ok %v, %v", ok, err)
	}
	var info tunnelInfo
	if status := te.admin("POST", "tunnels/cdptunnel/black-hole", nil, &info); status != 200 || info.State != tunnelConnected {
		t.Fatalf("black-hole: %d, %+v", status, info)
	}
	tc.conn.Close()
}

func TestBrowsersServeTheirPortsThroughTheTunnels(t *testing.T) {
	if testing.Short() {
		t.Skip("starts real browsers")
	}
	te := startEmulator(t)
	for _, c := range []struct {
		browser, kind, request, want string
		needs                        string
	}{
		{"CHROME", kindCDP, "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", `"Protocol-Version"`, defaultExecutable("/usr/lib/chromium/chromium", "chromium")},
		{"FIREFOX", kindMarionette, "", `"applicationType":"gecko"`, defaultExecutable("/usr/lib/firefox-esr/firefox-esr", "firefox-esr")},
		{"FIREFOX", kindFoxdriver, "", `"from":"root"`, defaultExecutable("/usr/lib/firefox-esr/firefox-esr", "firefox-esr")},
	} {
		if _, err := exec.LookPath(c.needs); err != nil {
			t.Logf("%s not installed: %v", c.browser, err)
			continue
		}
		proxyPort, _ := freePort()
		profile := base64.StdEncoding.EncodeToString([]byte("user_pref(\"network.proxy.http_port\", 1);\nnot a pref\n"))
		id := te.createSession(c.browser, proxyPort, "-headless --tempArgBEGIN:"+profile+"END:v13")
		tc, err := dialTunnel(te, id, c.kind, nil, false)
		if err != nil {
			t.Fatal(err)
		}
		ch, reqs, err := tc.conn.OpenChannel(connectChannel, nil)
		if err != nil {
			t.Fatalf("%s %s: %v", c.browser, c.kind, err)
		}
		go ssh.DiscardRequests(reqs)
		io.WriteString(ch, c.request)
		got := readUntil(ch, c.want, 10*time.Second)
		if !strings.Contains(got, c.want) {
			t.Errorf("%s %s: got %q, want %q in it", c.browser, c.kind, got, c.want)
		}
		ch.Close()

		var sessions []session
		te.admin("GET", "sessions", nil, &sessions)
		pid := sessions[len(sessions)-1].BrowserPID
		if status, body := te.do("DELETE", te.url+"/connect/cypress/"+id, testKey, "", ""); status != 200 {
			t.Fatalf("delete: %d %s", status, body)
		}
		if err := exec.Command("kill", "-0", strconv.Itoa(pid)).Run(); err == nil {
			t.Errorf("%s browser %d still runs after DELETE", c.browser, pid)
		}
	}
}

// readUntil reads from r until want shows up, r ends or the limit passes.
func readUntil(r io.Reader, want string, limit time.Duration) string {
	var mu sync.Mutex
	var got []byte
	done := make(chan struct{})
	go func() {
		defer close(done)
		buf := make([]byte, 4096)
		for {
			n, err := r.Read(buf)
			mu.Lock()
			got = append(got, buf[:n]...)
			found := strings.Contains(string(got), want)
			mu.Unlock()
			if err != nil || found {
				return
			}
		}
	}()
	select {
	case <-done:
	case <-time.After(limit):
	}
	mu.Lock()
	defer mu.Unlock()
	return string(got)
}

func TestTLSListener(t *testing.T) {
	dir := t.TempDir()
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	template := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "emulator test"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")}, KeyUsage: x509.KeyUsageDigitalSignature,
		ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	keyDER, _ := x509.MarshalPKCS8PrivateKey(key)
	certFile, keyFile := filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem")
	os.WriteFile(certFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600)
	os.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}), 0o600)

	cfg, err := parseFlags([]string{"-api-key", testKey, "-no-browser", "-tls-cert", certFile, "-tls-key", keyFile}, io.Discard)
	if err != nil {
		t.Fatal(err)
	}
	emu, err := newEmulator(cfg, log.New(io.Discard, "", 0))
	if err != nil {
		t.Fatal(err)
	}
	info, err := emu.start()
	if err != nil {
		t.Fatal(err)
	}
	defer emu.shutdown()
	if !strings.HasPrefix(info.URL, "https://") {
		t.Fatalf("URL %s", info.URL)
	}
	cert, _ := x509.ParseCertificate(der)
	roots := x509.NewCertPool()
	roots.AddCert(cert)
	client := &http.Client{Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: roots}}}
	req, _ := http.NewRequest("POST", info.URL+"/connect/cypress", strings.NewReader(creationJSON("EDGE", 23456, "")))
	req.Header.Set(headerAPIToken, testKey)
	req.Header.Set("Content-Type", "application/json")
	resp, err := client.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	if resp.StatusCode != 200 {
		t.Errorf("creation over TLS: %d", resp.StatusCode)
	}
	if _, err := http.Get(info.URL + "/heartbeat/cypress/x"); err == nil {
		t.Error("a client without the test CA was served")
	}
}

func TestChromiumLoadsPagesThroughTheProxyTunnel(t *testing.T) {
	if testing.Short() {
		t.Skip("starts a real browser")
	}
	if _, err := exec.LookPath(defaultExecutable("/usr/lib/chromium/chromium", "chromium")); err != nil {
		t.Skip("chromium not installed")
	}
	te := startEmulator(t)
	proxyPort, _ := freePort()
	id := te.createSession("CHROME", proxyPort, "")
	proxy, err := dialTunnel(te, id, kindProxy, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	// The client side plays the HTTP proxy: it records the request line and serves a page.
	requestLines := make(chan string, 16)
	go func() {
		for nc := range proxy.chans {
			ch, reqs, err := nc.Accept()
			if err != nil {
				continue
			}
			go ssh.DiscardRequests(reqs)
			go func() {
				defer ch.Close()
				line := readUntil(ch, "\r\n\r\n", 10*time.Second)
				requestLines <- strings.SplitN(line, "\r\n", 2)[0]
				page := "<html><head><title>through the tunnel</title></head></html>"
				fmt.Fprintf(ch, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", len(page), page)
			}()
		}
	}()
	if status := te.admin("GET", "events?event=proxy-listening&min=1", nil, &[]event{}); status != 200 {
		t.Fatalf("the proxy port was not opened: %d", status)
	}

	cdp, err := dialTunnel(te, id, kindCDP, nil, false)
	if err != nil {
		t.Fatal(err)
	}
	ch, reqs, err := cdp.conn.OpenChannel(connectChannel, nil)
	if err != nil {
		t.Fatal(err)
	}
	go ssh.DiscardRequests(reqs)
	defer ch.Close()
	io.WriteString(ch, "PUT /json/new?http://127.0.0.1:18080/page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
	if got := readUntil(ch, `"type": "page"`, 10*time.Second); !strings.Contains(got, "200 OK") {
		t.Fatalf("new target: %q", got)
	}
	// The browser may send requests of its own through the proxy too.
	limit := time.After(20 * time.Second)
	for want := "GET http://127.0.0.1:18080/page HTTP/1.1"; ; {
		select {
		case line := <-requestLines:
			if line == want {
				return
			}
			t.Logf("other request through the proxy: %q", line)
		case <-limit:
			t.Fatal("the page request never came through the proxy tunnel")
		}
	}
}
