package main

import (
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"net/http"
	"sort"
	"strconv"
	"strings"
	"time"
)

const (
	defaultWait = 10 * time.Second
	maxWait     = 120 * time.Second
)

// adminHandler serves the test API under /_emulator/.
func (e *emulator) adminHandler() http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		path := strings.TrimPrefix(r.URL.Path, adminPrefix)
		parts := strings.Split(strings.Trim(path, "/"), "/")
		route := r.Method + " " + parts[0]
		switch {
		case route == "GET health":
			e.adminHealth(w)
		case route == "GET requests":
			e.adminRequests(w, r)
		case route == "DELETE requests":
			e.requests.clear()
			w.WriteHeader(http.StatusNoContent)
		case route == "GET events":
			e.adminEvents(w, r)
		case route == "DELETE events":
			e.events.clear()
			w.WriteHeader(http.StatusNoContent)
		case route == "GET sessions":
			e.adminSessions(w)
		case route == "GET faults":
			writeJSON(w, http.StatusOK, e.faults.list())
		case route == "POST faults":
			e.adminAddFaults(w, r)
		case route == "DELETE faults":
			e.faults.clear()
			w.WriteHeader(http.StatusNoContent)
		case route == "GET tunnel-settings":
			writeJSON(w, http.StatusOK, e.settings.snapshot())
		case route == "PUT tunnel-settings":
			e.adminTunnelSettings(w, r)
		case route == "GET tunnels" && len(parts) == 1:
			e.adminTunnels(w)
		case route == "POST tunnels" && len(parts) == 3:
			e.adminTunnelAction(w, r, parts[1], parts[2])
		default:
			writeError(w, http.StatusNotFound, "no such admin endpoint: "+r.Method+" "+r.URL.Path)
		}
	})
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	enc := json.NewEncoder(w)
	enc.SetIndent("", "  ")
	enc.Encode(v)
}

func writeError(w http.ResponseWriter, status int, msg string) {
	writeJSON(w, status, map[string]string{"error": msg})
}

// decodeStrict reads one JSON value with no unknown members, so that typos in tests show.
func decodeStrict(r *http.Request, into any) error {
	dec := json.NewDecoder(http.MaxBytesReader(nil, r.Body, maxBodyBytes))
	dec.DisallowUnknownFields()
	if err := dec.Decode(into); err != nil {
		return fmt.Errorf("bad request body: %v", err)
	}
	return nil
}

func (e *emulator) adminHealth(w http.ResponseWriter) {
	key := e.hostKey.PublicKey()
	writeJSON(w, http.StatusOK, map[string]string{
		"status": "ok", "base": e.cfg.base, "host_key_type": key.Type(),
		"host_key_sha256": fingerprintSHA256(key), "host_key_md5": fingerprintMD5(key),
	})
}

// waitParams reads min and timeout_ms: the answer waits until at least min entries match.
func waitParams(r *http.Request) (int, time.Duration, error) {
	q := r.URL.Query()
	min, timeout := 0, defaultWait
	if v := q.Get("min"); v != "" {
		n, err := strconv.Atoi(v)
		if err != nil || n < 0 {
			return 0, 0, errors.New("min must be a number of entries")
		}
		min = n
	}
	if v := q.Get("timeout_ms"); v != "" {
		n, err := strconv.Atoi(v)
		if err != nil || n < 0 {
			return 0, 0, errors.New("timeout_ms must be a number of milliseconds")
		}
		timeout = time.Duration(n) * time.Millisecond
	}
	if timeout > maxWait {
		timeout = maxWait
	}
	return min, timeout, nil
}

// waitAnswer answers 200 with the matches, or 504 with what matched so far when the wait ran out.
func waitAnswer[T any](w http.ResponseWriter, r *http.Request, j *journal[T], match func(*T) bool) {
	min, timeout, err := waitParams(r)
	if err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	ctx, cancel := context.WithTimeout(r.Context(), timeout)
	defer cancel()
	found, ok := j.waitFor(ctx, match, min)
	if found == nil {
		found = []T{}
	}
	status := http.StatusOK
	if !ok {
		status = http.StatusGatewayTimeout
	}
	writeJSON(w, status, found)
}

func (e *emulator) adminRequests(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	method, path, contains := q.Get("method"), q.Get("path"), q.Get("path_contains")
	waitAnswer(w, r, e.requests, func(x *recordedRequest) bool {
		return (method == "" || x.Method == method) && (path == "" || x.Path == path) &&
			strings.Contains(x.Path, contains)
	})
}

func (e *emulator) adminEvents(w http.ResponseWriter, r *http.Request) {
	q := r.URL.Query()
	name, kind, sess, tunnelRef := q.Get("event"), q.Get("kind"), q.Get("session"), q.Get("tunnel")
	tunnelID := 0
	if tunnelRef != "" {
		var err error
		if tunnelID, err = strconv.Atoi(tunnelRef); err != nil {
			writeError(w, http.StatusBadRequest, "tunnel must be a tunnel id")
			return
		}
	}
	waitAnswer(w, r, e.events, func(x *event) bool {
		return (name == "" || x.Event == name) && (kind == "" || x.Kind == kind) &&
			(sess == "" || x.Session == sess) && (tunnelID == 0 || x.Tunnel == tunnelID)
	})
}

func (e *emulator) adminSessions(w http.ResponseWriter) {
	e.mu.Lock()
	list := make([]session, 0, len(e.sessions))
	for _, s := range e.sessions {
		copied := *s
		copied.Targets = map[string]string{}
		for k, v := range s.Targets {
			copied.Targets[k] = v
		}
		list = append(list, copied)
	}
	e.mu.Unlock()
	sort.Slice(list, func(i, j int) bool { return list[i].Created.Before(list[j].Created) })
	writeJSON(w, http.StatusOK, list)
}

// adminAddFaults takes one rule or a list of rules.
func (e *emulator) adminAddFaults(w http.ResponseWriter, r *http.Request) {
	var raw json.RawMessage
	if err := decodeStrict(r, &raw); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	var rules []faultRule
	target := any(&rules)
	if trimmed := strings.TrimSpace(string(raw)); !strings.HasPrefix(trimmed, "[") {
		rules = make([]faultRule, 1)
		target = &rules[0]
	}
	if err := decodeRaw(raw, target); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	for _, rule := range rules {
		if err := rule.validate(); err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
	}
	for _, rule := range rules {
		e.faults.add(rule)
	}
	writeJSON(w, http.StatusOK, e.faults.list())
}

func decodeRaw(raw []byte, into any) error {
	dec := json.NewDecoder(strings.NewReader(string(raw)))
	dec.DisallowUnknownFields()
	if err := dec.Decode(into); err != nil {
		return fmt.Errorf("bad request body: %v", err)
	}
	return nil
}

// adminTunnelSettings replaces the settings per kind; an entry's missing members take the
// command-line defaults.
func (e *emulator) adminTunnelSettings(w http.ResponseWriter, r *http.Request) {
	var raw map[string]json.RawMessage
	if err := decodeStrict(r, &raw); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	entries := map[string]tunnelSettings{}
	for kind, rawEntry := range raw {
		s := e.settings.defaultsCopy()
		if err := decodeRaw(rawEntry, &s); err != nil {
			writeError(w, http.StatusBadRequest, kind+": "+err.Error())
			return
		}
		entries[kind] = s
	}
	if err := e.settings.replace(entries); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	writeJSON(w, http.StatusOK, e.settings.snapshot())
}

func (e *emulator) adminTunnels(w http.ResponseWriter) {
	e.mu.Lock()
	tunnels := make([]*tunnel, 0, len(e.tunnels))
	for _, t := range e.tunnels {
		tunnels = append(tunnels, t)
	}
	e.mu.Unlock()
	sort.Slice(tunnels, func(i, j int) bool { return tunnels[i].id < tunnels[j].id })
	infos := make([]tunnelInfo, 0, len(tunnels))
	for _, t := range tunnels {
		infos = append(infos, t.info())
	}
	writeJSON(w, http.StatusOK, infos)
}

// findTunnel takes a tunnel id, or a tunnel kind meaning the newest tunnel of that kind.
func (e *emulator) findTunnel(ref string) *tunnel {
	e.mu.Lock()
	defer e.mu.Unlock()
	if id, err := strconv.Atoi(ref); err == nil {
		return e.tunnels[id]
	}
	var newest *tunnel
	for _, t := range e.tunnels {
		if t.kind == ref && (newest == nil || t.id > newest.id) {
			newest = t
		}
	}
	return newest
}

func (e *emulator) adminTunnelAction(w http.ResponseWriter, r *http.Request, ref, action string) {
	t := e.findTunnel(ref)
	if t == nil {
		writeError(w, http.StatusNotFound, "no such tunnel: "+ref)
		return
	}
	switch action {
	case "close":
		var req struct {
			Mode string `json:"mode"`
		}
		req.Mode = closeAbrupt
		if r.ContentLength != 0 {
			if err := decodeStrict(r, &req); err != nil {
				writeError(w, http.StatusBadRequest, err.Error())
				return
			}
		}
		if req.Mode != closeAbrupt && req.Mode != closeCloseFrame {
			writeError(w, http.StatusBadRequest, "mode must be abrupt or close-frame")
			return
		}
		t.drop(req.Mode)
		writeJSON(w, http.StatusOK, t.info())
	case "black-hole":
		// The connection stays open; from now on nothing passes either way.
		t.ws.blackHoled.Store(true)
		t.event("tunnel-black-holed", "")
		writeJSON(w, http.StatusOK, t.info())
	case "text":
		var req struct {
			Data       string `json:"data"`
			DataBase64 []byte `json:"data_base64"`
		}
		if err := decodeStrict(r, &req); err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
		payload := append([]byte(req.Data), req.DataBase64...)
		if err := t.ws.sendText(payload); err != nil {
			writeError(w, http.StatusConflict, err.Error())
			return
		}
		t.event("text-sent", fmt.Sprintf("%d bytes", len(payload)))
		writeJSON(w, http.StatusOK, map[string]int{"sent_bytes": len(payload)})
	case "global-request", "channel-request":
		var req struct {
			Channel       int    `json:"channel"` // channel-request only: 0 means every open channel
			Name          string `json:"name"`
			WantReply     bool   `json:"want_reply"`
			PayloadBase64 []byte `json:"payload_base64"`
		}
		if err := decodeStrict(r, &req); err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
		if req.Name == "" {
			writeError(w, http.StatusBadRequest, "name is required")
			return
		}
		if action == "global-request" {
			answer, err := t.sendGlobalRequest(req.Name, req.WantReply, req.PayloadBase64)
			if err != nil {
				writeError(w, http.StatusConflict, err.Error())
				return
			}
			t.event("global-request-sent", fmt.Sprintf("%s want_reply=%v answered=%v ok=%v", req.Name, req.WantReply, answer.Answered, answer.OK))
			writeJSON(w, http.StatusOK, answer)
			return
		}
		answers, err := t.sendChannelRequest(req.Channel, req.Name, req.WantReply, req.PayloadBase64)
		if err != nil {
			writeError(w, http.StatusConflict, err.Error())
			return
		}
		t.event("channel-request-sent", fmt.Sprintf("%s want_reply=%v channels=%d", req.Name, req.WantReply, len(answers)))
		writeJSON(w, http.StatusOK, answers)
	default:
		writeError(w, http.StatusNotFound, "no such tunnel action: "+action)
	}
}
