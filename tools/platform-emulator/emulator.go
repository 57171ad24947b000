package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/rand"
	"crypto/subtle"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"log"
	"mime"
	"net"
	"net/http"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/crypto/ssh"
)

// Header names of the platform's identity headers; net/http compares them without case.
const (
	headerAPIToken = "Quorbit.api-Token"
	headerUser     = "Quorbit.user"
	adminPrefix    = "/_emulator/"
	maxBodyBytes   = 1 << 20
)

type emulator struct {
	cfg         config
	logger      *log.Logger
	hostKey     ssh.Signer
	faults      faultBook
	settings    *settingsBook
	requests    *journal[recordedRequest]
	events      *journal[event]
	serveErrors chan error

	mu           sync.Mutex
	servers      []*http.Server
	sessions     map[string]*session
	tunnels      map[int]*tunnel
	lastTunnelID int
	closing      bool
}

// session is one Cypress session created on the emulator.
type session struct {
	ID        string       `json:"id"`
	Created   time.Time    `json:"created"`
	Body      creationBody `json:"body"`
	Deleted   bool         `json:"deleted"`
	Heartbeat int          `json:"heartbeats"`
	// Targets maps a tunnel kind to the address its channels reach.
	Targets    map[string]string `json:"targets"`
	BrowserPID int               `json:"browser_pid,omitempty"`

	browser       *browserProcess
	proxyListener net.Listener
	// The remote browser's proxy port: the creation body's, or a free one when this machine has
	// that one in use (the platform's browsers have a port space of their own; ours is shared).
	remoteProxyPort int
	// Holds that port from the browser's start until the first proxy tunnel serves it, so that
	// nothing else on this machine takes it meanwhile.
	reservedProxy net.Listener
}

func newEmulator(cfg config, logger *log.Logger) (*emulator, error) {
	hostKey, err := generateHostKey(cfg.hostKeyType)
	if err != nil {
		return nil, err
	}
	return &emulator{
		cfg:         cfg,
		logger:      logger,
		hostKey:     hostKey,
		settings:    newSettingsBook(cfg.tunnelDefaults),
		requests:    newJournal[recordedRequest](),
		events:      newJournal[event](),
		serveErrors: make(chan error, 1),
		sessions:    map[string]*session{},
		tunnels:     map[int]*tunnel{},
	}, nil
}

func (e *emulator) addEvent(ev event) {
	ev.Time = time.Now()
	e.events.add(&ev, func(x *event, seq int) { x.Seq = seq })
}

// shutdown stops the listeners, the tunnels and every browser.
func (e *emulator) shutdown() {
	e.mu.Lock()
	e.closing = true
	servers := e.servers
	sessions := make([]*session, 0, len(e.sessions))
	for _, s := range e.sessions {
		sessions = append(sessions, s)
	}
	tunnels := make([]*tunnel, 0, len(e.tunnels))
	for _, t := range e.tunnels {
		tunnels = append(tunnels, t)
	}
	e.mu.Unlock()
	for _, srv := range servers {
		srv.Close()
	}
	for _, t := range tunnels {
		t.drop(closeAbrupt)
	}
	var wg sync.WaitGroup
	for _, s := range sessions {
		wg.Add(1)
		go func(s *session) {
			defer wg.Done()
			e.releaseSession(s)
		}(s)
	}
	wg.Wait()
}

// reserveProxyPort listens on the requested port, or on a free one when that is taken.
func reserveProxyPort(port int) (net.Listener, error) {
	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	if err != nil {
		ln, err = net.Listen("tcp", "127.0.0.1:0")
	}
	return ln, err
}

// releaseSession stops what a session holds: its proxy listener and its browser.
func (e *emulator) releaseSession(s *session) {
	e.mu.Lock()
	ln, reserved, browser := s.proxyListener, s.reservedProxy, s.browser
	s.proxyListener, s.reservedProxy, s.browser = nil, nil, nil
	e.mu.Unlock()
	for _, l := range []net.Listener{ln, reserved} {
		if l != nil {
			l.Close()
		}
	}
	if browser != nil {
		browser.stop()
		e.addEvent(event{Event: "browser-stopped", Session: s.ID})
	}
}

// rootHandler serves the platform endpoints and the admin API on one listener.
func (e *emulator) rootHandler() http.Handler {
	admin := e.adminHandler()
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if strings.HasPrefix(r.URL.Path, adminPrefix) {
			admin.ServeHTTP(w, r)
			return
		}
		e.servePlatform(w, r)
	})
}

func (e *emulator) adminOnlyHandler() http.Handler {
	admin := e.adminHandler()
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		if !strings.HasPrefix(r.URL.Path, adminPrefix) {
			http.NotFound(w, r)
			return
		}
		admin.ServeHTTP(w, r)
	})
}

// statusRecorder passes the status on to the request journal as soon as it is known.
type statusRecorder struct {
	http.ResponseWriter
	status   int
	onStatus func(int)
}

func (s *statusRecorder) setStatus(code int) {
	if s.status == 0 {
		s.status = code
		s.onStatus(code)
	}
}

func (s *statusRecorder) WriteHeader(code int) {
	s.setStatus(code)
	s.ResponseWriter.WriteHeader(code)
}

func (s *statusRecorder) Write(b []byte) (int, error) {
	s.setStatus(http.StatusOK)
	return s.ResponseWriter.Write(b)
}

// Hijack lets the WebSocket upgrade take over the connection.
func (s *statusRecorder) Hijack() (net.Conn, *bufio.ReadWriter, error) {
	hj, ok := s.ResponseWriter.(http.Hijacker)
	if !ok {
		return nil, nil, errors.New("connection cannot be taken over")
	}
	s.setStatus(http.StatusSwitchingProtocols)
	return hj.Hijack()
}

var repeatedSlashes = regexp.MustCompile(`/{2,}`)

// servePlatform records the request and routes it to the REST or tunnel endpoints.
func (e *emulator) servePlatform(w http.ResponseWriter, r *http.Request) {
	body, err := io.ReadAll(io.LimitReader(r.Body, maxBodyBytes+1))
	r.Body.Close()
	rec := &recordedRequest{
		Time:       time.Now(),
		Method:     r.Method,
		Path:       r.URL.Path,
		RequestURI: r.RequestURI,
		Host:       r.Host,
		Headers:    r.Header.Clone(),
		Body:       string(body),
		BodyBase64: body,
	}
	e.requests.add(rec, func(x *recordedRequest, seq int) { x.Seq = seq })
	sw := &statusRecorder{ResponseWriter: w, onStatus: func(code int) {
		e.requests.update(func() { rec.Status = code })
		e.logger.Printf("%s %s -> %d", r.Method, r.URL.Path, code)
	}}
	if err != nil {
		http.Error(sw, "cannot read body", http.StatusBadRequest)
		return
	}
	if len(body) > maxBodyBytes {
		http.Error(sw, "body too large", http.StatusRequestEntityTooLarge)
		return
	}
	r.Body = io.NopCloser(bytes.NewReader(body))

	path := r.URL.Path
	if !e.cfg.strictPaths {
		path = repeatedSlashes.ReplaceAllString(path, "/")
	}
	if path == e.cfg.base || path == e.cfg.base+"/" {
		e.onlyMethod(sw, r, http.MethodGet, e.apiRoot)
		return
	}
	if !strings.HasPrefix(path, e.cfg.base+"/") {
		http.NotFound(sw, r)
		return
	}
	parts := strings.Split(strings.TrimPrefix(path, e.cfg.base+"/"), "/")
	switch {
	case len(parts) == 2 && parts[0] == "connect" && parts[1] == "cypress":
		e.onlyMethod(sw, r, http.MethodPost, e.createSession)
	case len(parts) == 3 && parts[0] == "heartbeat" && parts[1] == "cypress":
		e.onlyMethod(sw, r, http.MethodGet, func(w http.ResponseWriter, r *http.Request) { e.heartbeat(w, r, parts[2]) })
	case len(parts) == 3 && parts[0] == "connect" && parts[1] == "cypress":
		e.onlyMethod(sw, r, http.MethodDelete, func(w http.ResponseWriter, r *http.Request) { e.deleteSession(w, r, parts[2]) })
	case len(parts) == 4 && parts[0] == "connect" && parts[1] == "cypress" && validKind(parts[3]):
		e.onlyMethod(sw, r, http.MethodGet, func(w http.ResponseWriter, r *http.Request) { e.serveTunnel(w, r, parts[2], parts[3]) })
	default:
		http.NotFound(sw, r)
	}
}

func (e *emulator) onlyMethod(w http.ResponseWriter, r *http.Request, method string, h http.HandlerFunc) {
	if r.Method != method {
		w.Header().Set("Allow", method)
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	h(w, r)
}

// authorised checks the API token header; it answers 401 itself when the token is wrong.
func (e *emulator) authorised(w http.ResponseWriter, r *http.Request) bool {
	token := r.Header.Get(headerAPIToken)
	if token == "" || subtle.ConstantTimeCompare([]byte(token), []byte(e.cfg.apiKey)) != 1 {
		http.Error(w, "invalid or missing "+headerAPIToken, http.StatusUnauthorized)
		return false
	}
	return true
}

// applyFault runs a matching fault rule; true means the request was answered (or abandoned).
func (e *emulator) applyFault(w http.ResponseWriter, r *http.Request, endpoint, kind string) bool {
	rule, ok := e.faults.take(endpoint, kind)
	if !ok {
		return false
	}
	if !rule.stall(r.Context()) {
		return true
	}
	if rule.Status == 0 {
		return false
	}
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(rule.Status)
	io.WriteString(w, rule.Body)
	return true
}

func (e *emulator) createSession(w http.ResponseWriter, r *http.Request) {
	if e.applyFault(w, r, endpointCreate, "") || !e.authorised(w, r) {
		return
	}
	if mediaType, _, err := mime.ParseMediaType(r.Header.Get("Content-Type")); err != nil || mediaType != "application/json" {
		http.Error(w, "Content-Type must be application/json", http.StatusUnsupportedMediaType)
		return
	}
	raw, _ := io.ReadAll(r.Body)
	body, err := decodeCreationBody(raw)
	if err != nil {
		http.Error(w, "invalid creation body: "+err.Error(), http.StatusBadRequest)
		return
	}
	s := &session{ID: newSessionID(), Created: time.Now(), Body: body, Targets: map[string]string{}}
	if !e.cfg.noBrowser {
		reserved, err := reserveProxyPort(*body.ProxyPort)
		if err != nil {
			e.addEvent(event{Event: "browser-failed", Session: s.ID, Detail: err.Error()})
			http.Error(w, "no proxy port for the browser: "+err.Error(), http.StatusInternalServerError)
			return
		}
		port := reserved.Addr().(*net.TCPAddr).Port
		s.reservedProxy, s.remoteProxyPort = reserved, port
		browserBody := body
		browserBody.ProxyPort = &port
		ctx, cancel := context.WithTimeout(r.Context(), e.cfg.browserTimeout)
		browser, err := startBrowser(ctx, e.cfg, browserBody)
		cancel()
		if err != nil {
			reserved.Close()
			e.addEvent(event{Event: "browser-failed", Session: s.ID, Detail: err.Error()})
			http.Error(w, "browser failed to start: "+err.Error(), http.StatusInternalServerError)
			return
		}
		s.browser = browser
		s.BrowserPID = browser.pid()
		for kind, target := range browser.targets {
			s.Targets[kind] = target
		}
		e.addEvent(event{Event: "browser-started", Session: s.ID, Detail: browser.describe()})
	}
	for kind, target := range e.cfg.targets {
		s.Targets[kind] = target
	}
	e.mu.Lock()
	closing := e.closing
	if !closing {
		e.sessions[s.ID] = s
	}
	e.mu.Unlock()
	if closing {
		e.releaseSession(s)
		http.Error(w, "shutting down", http.StatusServiceUnavailable)
		return
	}
	e.addEvent(event{Event: "session-created", Session: s.ID, Detail: *body.Browser.BrowserType})
	w.Header().Set("Content-Type", "application/json")
	reply, _ := json.Marshal(s.ID)
	w.Write(reply)
}

// apiRoot answers an authenticated GET of the API root, which changes nothing: a client can tell a
// refused key (401) from a wrong base path (404) without creating a session.
func (e *emulator) apiRoot(w http.ResponseWriter, r *http.Request) {
	if e.applyFault(w, r, endpointRoot, "") || !e.authorised(w, r) {
		return
	}
	w.Header().Set("Content-Type", "application/json")
	io.WriteString(w, `{"protocol":"quorbit-v0.1"}`)
}

func (e *emulator) heartbeat(w http.ResponseWriter, r *http.Request, id string) {
	if e.applyFault(w, r, endpointHeartbeat, "") || !e.authorised(w, r) {
		return
	}
	e.mu.Lock()
	s := e.sessions[id]
	live := s != nil && !s.Deleted
	if live {
		s.Heartbeat++
	}
	e.mu.Unlock()
	if !live {
		http.Error(w, "no such session", http.StatusNotFound)
		return
	}
	w.WriteHeader(http.StatusOK)
}

func (e *emulator) deleteSession(w http.ResponseWriter, r *http.Request, id string) {
	if e.applyFault(w, r, endpointDelete, "") || !e.authorised(w, r) {
		return
	}
	e.mu.Lock()
	s := e.sessions[id]
	live := s != nil && !s.Deleted
	var drop []*tunnel
	if live {
		s.Deleted = true
		if e.cfg.dropTunnelsOnDelete {
			for _, t := range e.tunnels {
				if t.session == s {
					drop = append(drop, t)
				}
			}
		}
	}
	e.mu.Unlock()
	if !live {
		http.Error(w, "no such session", http.StatusNotFound)
		return
	}
	for _, t := range drop {
		t.drop(closeAbrupt)
	}
	e.releaseSession(s)
	e.addEvent(event{Event: "session-deleted", Session: id})
	w.WriteHeader(http.StatusOK)
}

// liveSession returns the session with this id unless it is unknown or deleted.
func (e *emulator) liveSession(id string) *session {
	e.mu.Lock()
	defer e.mu.Unlock()
	s := e.sessions[id]
	if s == nil || s.Deleted {
		return nil
	}
	return s
}

func newSessionID() string {
	var b [16]byte
	if _, err := rand.Read(b[:]); err != nil {
		panic(err)
	}
	b[6] = b[6]&0x0f | 0x40
	b[8] = b[8]&0x3f | 0x80
	return fmt.Sprintf("%x-%x-%x-%x-%x", b[0:4], b[4:6], b[6:8], b[8:10], b[10:16])
}
