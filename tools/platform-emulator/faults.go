package main

import (
	"context"
	"fmt"
	"sync"
	"time"
)

// Endpoints a fault rule can apply to.
const (
	endpointCreate    = "create"
	endpointHeartbeat = "heartbeat"
	endpointDelete    = "delete"
	endpointTunnel    = "tunnel"
	endpointRoot      = "root"
)

// faultRule changes how matching requests are answered. A rule with Times 0 stays until the
// rules are cleared; otherwise it is used up after Times matching requests.
type faultRule struct {
	Endpoint string `json:"endpoint"`
	Kind     string `json:"kind,omitempty"`   // tunnel kind, for endpoint "tunnel"; empty matches all
	Status   int    `json:"status,omitempty"` // answer with this status and Body instead of the normal answer
	Body     string `json:"body,omitempty"`
	DelayMs  int    `json:"delay_ms,omitempty"` // wait this long before answering
	Hang     bool   `json:"hang,omitempty"`     // never answer; hold the connection until the client leaves
	Times    int    `json:"times,omitempty"`
}

func (r faultRule) validate() error {
	switch r.Endpoint {
	case endpointCreate, endpointHeartbeat, endpointDelete, endpointTunnel, endpointRoot:
	default:
		return fmt.Errorf("unknown endpoint %q", r.Endpoint)
	}
	if r.Kind != "" && (r.Endpoint != endpointTunnel || !validKind(r.Kind)) {
		return fmt.Errorf("kind %q does not fit endpoint %q", r.Kind, r.Endpoint)
	}
	if r.Status != 0 && (r.Status < 100 || r.Status > 599) {
		return fmt.Errorf("bad status %d", r.Status)
	}
	if r.DelayMs < 0 || r.Times < 0 {
		return fmt.Errorf("delay_ms and times must not be negative")
	}
	return nil
}

type faultBook struct {
	mu    sync.Mutex
	rules []*faultRule
}

func (b *faultBook) add(rule faultRule) {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.rules = append(b.rules, &rule)
}

func (b *faultBook) clear() {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.rules = nil
}

func (b *faultBook) list() []faultRule {
	b.mu.Lock()
	defer b.mu.Unlock()
	out := make([]faultRule, 0, len(b.rules))
	for _, r := range b.rules {
		out = append(out, *r)
	}
	return out
}

// take returns the first rule matching the request, using up one of its times.
func (b *faultBook) take(endpoint, kind string) (faultRule, bool) {
	b.mu.Lock()
	defer b.mu.Unlock()
	for i, r := range b.rules {
		if r.Endpoint != endpoint || (r.Kind != "" && r.Kind != kind) {
			continue
		}
		rule := *r
		if r.Times > 0 {
			r.Times--
			if r.Times == 0 {
				b.rules = append(b.rules[:i], b.rules[i+1:]...)
			}
		}
		return rule, true
	}
	return faultRule{}, false
}

// stall applies the rule's hang and delay; false means the client went away meanwhile.
func (r faultRule) stall(ctx context.Context) bool {
	if r.Hang {
		<-ctx.Done()
		return false
	}
	if r.DelayMs > 0 {
		timer := time.NewTimer(time.Duration(r.DelayMs) * time.Millisecond)
		defer timer.Stop()
		select {
		case <-timer.C:
		case <-ctx.Done():
			return false
		}
	}
	return true
}
