package main

import (
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"golang.org/x/crypto/ssh"
)

const (
	protocolVersion   = "quorbit-v0.1"
	connectChannel    = "quorbit-connect"
	proxyChannel      = "forwarded-tcpip"
	serverVersion     = "SSH-2.0-quorbit-platform-emulator"
	handshakeLimit    = 30 * time.Second
	targetDialLimit   = 10 * time.Second
	peerRequestLimit  = 10 * time.Second
	copyBufferBytes   = 32 * 1024
	wsBufferBytes     = 32 * 1024
	tunnelHandshaking = "handshaking"
	tunnelConnected   = "connected"
	tunnelFailed      = "failed"
	tunnelClosed      = "closed"
)

// tunnel is one WebSocket connection of a session with the SSH server connection inside it.
type tunnel struct {
	emu      *emulator
	id       int
	kind     string
	session  *session
	settings tunnelSettings
	ws       *wsConn
	remote   string

	channelBytes atomic.Int64
	dropOnce     sync.Once

	mu            sync.Mutex
	state         string
	failure       string
	conn          *ssh.ServerConn
	listener      net.Listener
	channels      map[int]ssh.Channel // open channels by their number in this tunnel
	channelsTotal int
	tcpConns      map[net.Conn]struct{} // closed when the tunnel ends
}

// tunnelInfo is a tunnel as the admin API lists it.
type tunnelInfo struct {
	ID            int            `json:"id"`
	Kind          string         `json:"kind"`
	Session       string         `json:"session"`
	State         string         `json:"state"`
	Failure       string         `json:"failure,omitempty"`
	Remote        string         `json:"remote"`
	Settings      tunnelSettings `json:"settings"`
	OpenChannels  []int          `json:"open_channels"`
	ChannelsTotal int            `json:"channels_total"`
	ChannelBytes  int64          `json:"channel_bytes"`
	TextMessages  int64          `json:"text_messages_received"`
}

func (t *tunnel) info() tunnelInfo {
	t.mu.Lock()
	defer t.mu.Unlock()
	open := []int{}
	for n := range t.channels {
		open = append(open, n)
	}
	sort.Ints(open)
	return tunnelInfo{
		ID: t.id, Kind: t.kind, Session: t.session.ID, State: t.state, Failure: t.failure,
		Remote: t.remote, Settings: t.settings, OpenChannels: open, ChannelsTotal: t.channelsTotal,
		ChannelBytes: t.channelBytes.Load(), TextMessages: t.ws.textMessages.Load(),
	}
}

func (t *tunnel) event(name, detail string) {
	t.emu.addEvent(event{Event: name, Session: t.session.ID, Kind: t.kind, Tunnel: t.id, Detail: detail})
}

func (e *emulator) serveTunnel(w http.ResponseWriter, r *http.Request, id, kind string) {
	if e.applyFault(w, r, endpointTunnel, kind) || !e.authorised(w, r) {
		return
	}
	if !offersSubprotocol(r) {
		http.Error(w, "the subprotocol "+protocolVersion+" is required", http.StatusBadRequest)
		return
	}
	s := e.liveSession(id)
	if s == nil {
		http.Error(w, "no such session", http.StatusNotFound)
		return
	}
	writeBuffer := wsBufferBytes
	if e.cfg.wsFrameBytes > 0 {
		writeBuffer = e.cfg.wsFrameBytes
	}
	upgrader := websocket.Upgrader{
		ReadBufferSize:  wsBufferBytes,
		WriteBufferSize: writeBuffer,
		Subprotocols:    []string{protocolVersion},
		CheckOrigin:     func(*http.Request) bool { return true },
	}
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return // the upgrader has answered
	}
	stream := newWSConn(ws)
	stream.bufferedFrames = e.cfg.wsFrameBytes > 0
	t := &tunnel{
		emu: e, kind: kind, session: s, settings: e.settings.forKind(kind), ws: stream,
		remote: r.RemoteAddr, state: tunnelHandshaking,
		channels: map[int]ssh.Channel{}, tcpConns: map[net.Conn]struct{}{},
	}
	e.mu.Lock()
	if e.closing {
		e.mu.Unlock()
		ws.Close()
		return
	}
	e.lastTunnelID++
	t.id = e.lastTunnelID
	e.tunnels[t.id] = t
	e.mu.Unlock()
	t.event("tunnel-open", r.RemoteAddr)
	t.run()
}

func offersSubprotocol(r *http.Request) bool {
	for _, p := range websocket.Subprotocols(r) {
		if p == protocolVersion {
			return true
		}
	}
	return false
}

func (t *tunnel) serverConfig() *ssh.ServerConfig {
	cfg := &ssh.ServerConfig{
		Config:        ssh.Config{RekeyThreshold: t.settings.RekeyBytes},
		ServerVersion: serverVersion,
		AuthLogCallback: func(meta ssh.ConnMetadata, method string, err error) {
			outcome := "accepted"
			if err != nil {
				outcome = "refused"
			}
			t.event("ssh-auth", fmt.Sprintf("user=%q method=%s %s client=%q", meta.User(), method, outcome, meta.ClientVersion()))
		},
	}
	emptyPassword := func(_ ssh.ConnMetadata, password []byte) (*ssh.Permissions, error) {
		if len(password) == 0 {
			return nil, nil
		}
		return nil, errors.New("wrong password")
	}
	switch t.settings.Auth {
	case authAny:
		cfg.NoClientAuth = true
		cfg.PasswordCallback = emptyPassword
	case authNone:
		cfg.NoClientAuth = true
	case authPassword:
		cfg.PasswordCallback = emptyPassword
	case authRefuse:
		cfg.PasswordCallback = func(ssh.ConnMetadata, []byte) (*ssh.Permissions, error) {
			return nil, errors.New("authentication refused by the emulator")
		}
	}
	cfg.AddHostKey(t.emu.hostKey)
	return cfg
}

// run serves the tunnel until its SSH connection ends.
func (t *tunnel) run() {
	defer t.cleanUp()
	t.ws.SetReadDeadline(time.Now().Add(handshakeLimit))
	conn, chans, reqs, err := ssh.NewServerConn(t.ws, t.serverConfig())
	if err != nil {
		t.setState(tunnelFailed, err.Error())
		t.event("ssh-handshake-failed", err.Error())
		return
	}
	t.ws.SetReadDeadline(time.Time{})
	t.mu.Lock()
	t.conn = conn
	t.state = tunnelConnected
	t.mu.Unlock()
	t.event("ssh-connected", string(conn.ClientVersion()))

	go t.answerGlobalRequests(reqs)
	if t.kind == kindProxy {
		t.listenForProxyConnections()
		for nc := range chans {
			t.event("channel-rejected", nc.ChannelType()+": the proxy tunnel takes no channels from the client")
			nc.Reject(ssh.Prohibited, "no channels are opened towards the platform on the proxy tunnel")
		}
	} else {
		for nc := range chans {
			go t.forward(nc)
		}
	}
	err = conn.Wait()
	detail := "without a cause"
	if err != nil {
		detail = err.Error()
	}
	t.setState(tunnelClosed, "")
	t.event("ssh-closed", detail)
}

func (t *tunnel) setState(state, failure string) {
	t.mu.Lock()
	t.state, t.failure = state, failure
	t.mu.Unlock()
}

// cleanUp closes the WebSocket, the proxy listener and the TCP connections still open.
func (t *tunnel) cleanUp() {
	t.ws.Close()
	t.mu.Lock()
	ln := t.listener
	conns := make([]net.Conn, 0, len(t.tcpConns))
	for c := range t.tcpConns {
		conns = append(conns, c)
	}
	t.mu.Unlock()
	if ln != nil {
		ln.Close()
		t.emu.mu.Lock()
		if t.session.proxyListener == ln {
			t.session.proxyListener = nil
		}
		t.emu.mu.Unlock()
	}
	for _, c := range conns {
		c.Close()
	}
}

// drop closes the WebSocket on purpose, as a fault or on shutdown.
func (t *tunnel) drop(mode string) {
	t.dropOnce.Do(func() {
		t.event("tunnel-dropped", mode)
		t.ws.closeWith(mode)
	})
}

func (t *tunnel) answerGlobalRequests(reqs <-chan *ssh.Request) {
	for req := range reqs {
		t.event("global-request", fmt.Sprintf("%s want_reply=%v", req.Type, req.WantReply))
		if req.WantReply {
			req.Reply(false, nil)
		}
	}
}

func (t *tunnel) answerChannelRequests(n int, reqs <-chan *ssh.Request) {
	for req := range reqs {
		t.event("channel-request", fmt.Sprintf("channel=%d %s want_reply=%v", n, req.Type, req.WantReply))
		if req.WantReply {
			req.Reply(false, nil)
		}
	}
}

// forward joins a client's channel to the session's target of this tunnel's kind.
func (t *tunnel) forward(nc ssh.NewChannel) {
	if nc.ChannelType() != connectChannel {
		t.event("channel-rejected", "unknown channel type "+nc.ChannelType())
		nc.Reject(ssh.UnknownChannelType, "unknown channel type")
		return
	}
	if len(nc.ExtraData()) != 0 {
		t.event("channel-rejected", fmt.Sprintf("%d bytes of extra data", len(nc.ExtraData())))
		nc.Reject(ssh.ConnectionFailed, "unexpected extra data")
		return
	}
	t.emu.mu.Lock()
	target := t.session.Targets[t.kind]
	t.emu.mu.Unlock()
	if target == "" {
		t.event("channel-rejected", "no target for "+t.kind)
		nc.Reject(ssh.ConnectionFailed, "no target for "+t.kind)
		return
	}
	c, err := net.DialTimeout("tcp", target, targetDialLimit)
	if err != nil {
		t.event("channel-rejected", err.Error())
		nc.Reject(ssh.ConnectionFailed, err.Error())
		return
	}
	ch, reqs, err := nc.Accept()
	if err != nil {
		c.Close()
		t.event("channel-accept-failed", err.Error())
		return
	}
	n := t.addChannel(ch, c)
	go t.answerChannelRequests(n, reqs)
	t.event("channel-open", fmt.Sprintf("channel=%d %s -> %s", n, connectChannel, target))
	t.pipe(n, ch, c)
}

// forwardedTCPPayload is the extra data of a "forwarded-tcpip" channel (RFC 4254, 7.2).
type forwardedTCPPayload struct {
	Addr       string
	Port       uint32
	OriginAddr string
	OriginPort uint32
}

// listenForProxyConnections opens the remote browser's proxy port; each connection to it gets a
// channel on this tunnel.
func (t *tunnel) listenForProxyConnections() {
	port := *t.session.Body.ProxyPort
	t.emu.mu.Lock()
	ln := t.session.reservedProxy
	t.session.reservedProxy = nil
	if t.session.remoteProxyPort != 0 {
		port = t.session.remoteProxyPort
	}
	t.emu.mu.Unlock()
	var err error
	if ln == nil {
		ln, err = net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	}
	if err != nil && t.emu.cfg.noBrowser {
		// The requested port lives in this machine's port space, where a test may hold it; with
		// no browser to tell, any free port serves, and the event names it.
		ln, err = net.Listen("tcp", "127.0.0.1:0")
	}
	if err != nil {
		t.event("proxy-listen-failed", err.Error())
		return
	}
	t.mu.Lock()
	t.listener = ln
	t.mu.Unlock()
	t.emu.mu.Lock()
	if t.session.proxyListener == nil && !t.session.Deleted {
		t.session.proxyListener = ln
	}
	t.emu.mu.Unlock()
	t.event("proxy-listening", ln.Addr().String())
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go t.openProxyChannel(c, port)
		}
	}()
}

func (t *tunnel) openProxyChannel(c net.Conn, port int) {
	origin := c.RemoteAddr().(*net.TCPAddr)
	payload := ssh.Marshal(forwardedTCPPayload{
		Addr: "127.0.0.1", Port: uint32(port),
		OriginAddr: origin.IP.String(), OriginPort: uint32(origin.Port),
	})
	t.mu.Lock()
	conn := t.conn
	t.mu.Unlock()
	ch, reqs, err := conn.OpenChannel(proxyChannel, payload)
	if err != nil {
		c.Close()
		t.event("proxy-channel-failed", err.Error())
		return
	}
	n := t.addChannel(ch, c)
	go t.answerChannelRequests(n, reqs)
	t.event("channel-open", fmt.Sprintf("channel=%d %s from %s", n, proxyChannel, c.RemoteAddr()))
	t.pipe(n, ch, c)
}

func (t *tunnel) addChannel(ch ssh.Channel, c net.Conn) int {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.channelsTotal++
	n := t.channelsTotal
	t.channels[n] = ch
	t.tcpConns[c] = struct{}{}
	return n
}

// pipe copies both ways; each direction's end is passed on as a half close, and both streams
// are closed once both directions ended.
func (t *tunnel) pipe(n int, ch ssh.Channel, c net.Conn) {
	var toTarget, toClient int64
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		toTarget = t.copyCounted(c, ch)
		if tcp, ok := c.(*net.TCPConn); ok {
			tcp.CloseWrite()
		}
	}()
	go func() {
		defer wg.Done()
		toClient = t.copyCounted(ch, c)
		if delay := t.settings.ChannelCloseDelayMs; delay > 0 {
			time.Sleep(time.Duration(delay) * time.Millisecond)
		}
		ch.CloseWrite()
	}()
	wg.Wait()
	ch.Close()
	c.Close()
	t.mu.Lock()
	delete(t.channels, n)
	delete(t.tcpConns, c)
	t.mu.Unlock()
	t.event("channel-closed", fmt.Sprintf("channel=%d bytes_from_client=%d bytes_to_client=%d", n, toTarget, toClient))
}

// copyCounted copies until the source ends, counting the tunnel's channel bytes for the
// close-after-bytes fault.
func (t *tunnel) copyCounted(dst io.Writer, src io.Reader) int64 {
	buf := make([]byte, copyBufferBytes)
	var total int64
	for {
		n, err := src.Read(buf)
		if n > 0 {
			if _, werr := dst.Write(buf[:n]); werr != nil {
				return total
			}
			total += int64(n)
			sum := t.channelBytes.Add(int64(n))
			if limit := t.settings.CloseAfterBytes; limit > 0 && sum >= limit {
				t.drop(t.settings.CloseMode)
			}
		}
		if err != nil {
			return total
		}
	}
}

// sendGlobalRequest sends a request on the SSH connection and reports the answer.
func (t *tunnel) sendGlobalRequest(name string, wantReply bool, payload []byte) (peerAnswer, error) {
	t.mu.Lock()
	conn := t.conn
	t.mu.Unlock()
	if conn == nil {
		return peerAnswer{}, errors.New("the tunnel has no SSH connection")
	}
	return awaitAnswer(wantReply, func() (bool, []byte, error) { return conn.SendRequest(name, wantReply, payload) })
}

// sendChannelRequest sends a request on one open channel, or on every open one when n is 0.
func (t *tunnel) sendChannelRequest(n int, name string, wantReply bool, payload []byte) (map[int]peerAnswer, error) {
	t.mu.Lock()
	targets := map[int]ssh.Channel{}
	for i, ch := range t.channels {
		if n == 0 || i == n {
			targets[i] = ch
		}
	}
	t.mu.Unlock()
	if len(targets) == 0 {
		return nil, errors.New("no such open channel")
	}
	answers := map[int]peerAnswer{}
	for i, ch := range targets {
		ch := ch
		answer, err := awaitAnswer(wantReply, func() (bool, []byte, error) {
			ok, err := ch.SendRequest(name, wantReply, payload)
			return ok, nil, err
		})
		if err != nil {
			answer.Error = err.Error()
		}
		answers[i] = answer
	}
	return answers, nil
}

// peerAnswer is what the client answered to a request the emulator sent.
type peerAnswer struct {
	Sent     bool   `json:"sent"`
	Answered bool   `json:"answered"` // false when no reply was wanted or none came within the limit
	OK       bool   `json:"ok"`
	Payload  []byte `json:"payload,omitempty"`
	Error    string `json:"error,omitempty"`
}

// awaitAnswer bounds the wait for the client's answer; a late answer is dropped.
func awaitAnswer(wantReply bool, send func() (bool, []byte, error)) (peerAnswer, error) {
	type result struct {
		ok      bool
		payload []byte
		err     error
	}
	done := make(chan result, 1)
	go func() {
		ok, payload, err := send()
		done <- result{ok, payload, err}
	}()
	timer := time.NewTimer(peerRequestLimit)
	defer timer.Stop()
	select {
	case r := <-done:
		if r.err != nil {
			return peerAnswer{}, r.err
		}
		return peerAnswer{Sent: true, Answered: wantReply, OK: r.ok, Payload: r.payload}, nil
	case <-timer.C:
		return peerAnswer{Sent: true}, nil
	}
}
