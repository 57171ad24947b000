package main

import (
	"context"
	"sync"
	"time"
)

// recordedRequest is one request to the platform side as the emulator received it.
type recordedRequest struct {
	Seq        int                 `json:"seq"`
	Time       time.Time           `json:"time"`
	Method     string              `json:"method"`
	Path       string              `json:"path"`
	RequestURI string              `json:"request_uri"`
	Host       string              `json:"host"`
	Headers    map[string][]string `json:"headers"`
	Body       string              `json:"body"`
	BodyBase64 []byte              `json:"body_base64"`
	Status     int                 `json:"status"` // filled once answered; 101 for a tunnel upgrade
}

// event is one thing that happened on the tunnel or session side.
type event struct {
	Seq     int       `json:"seq"`
	Time    time.Time `json:"time"`
	Event   string    `json:"event"`
	Session string    `json:"session,omitempty"`
	Kind    string    `json:"kind,omitempty"`
	Tunnel  int       `json:"tunnel,omitempty"`
	Detail  string    `json:"detail,omitempty"`
}

// journal is an append-only list that waiters can block on until enough matching entries exist.
type journal[T any] struct {
	mu      sync.Mutex
	entries []*T
	changed chan struct{} // closed and replaced on every change
}

func newJournal[T any]() *journal[T] {
	return &journal[T]{changed: make(chan struct{})}
}

func (j *journal[T]) add(entry *T, setSeq func(*T, int)) {
	j.mu.Lock()
	setSeq(entry, len(j.entries)+1)
	j.entries = append(j.entries, entry)
	j.notifyLocked()
	j.mu.Unlock()
}

// update changes an entry under the journal's lock and wakes the waiters.
func (j *journal[T]) update(change func()) {
	j.mu.Lock()
	change()
	j.notifyLocked()
	j.mu.Unlock()
}

func (j *journal[T]) notifyLocked() {
	close(j.changed)
	j.changed = make(chan struct{})
}

func (j *journal[T]) clear() {
	j.update(func() { j.entries = nil })
}

// waitFor returns copies of the entries that match, once there are at least min of them or
// when ctx ends; ok tells which.
func (j *journal[T]) waitFor(ctx context.Context, match func(*T) bool, min int) (found []T, ok bool) {
	for {
		j.mu.Lock()
		found = found[:0]
		for _, entry := range j.entries {
			if match(entry) {
				found = append(found, *entry)
			}
		}
		changed := j.changed
		j.mu.Unlock()
		if len(found) >= min {
			return found, true
		}
		select {
		case <-changed:
		case <-ctx.Done():
			return found, false
		}
	}
}
