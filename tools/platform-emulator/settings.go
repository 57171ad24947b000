package main

import (
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/md5"
	"crypto/rand"
	"crypto/rsa"
	"crypto/sha256"
	"encoding/base64"
	"fmt"
	"strings"
	"sync"

	"golang.org/x/crypto/ssh"
)

// Tunnel kinds, the last segment of a tunnel URL.
const (
	kindCDP        = "cdptunnel"
	kindFoxdriver  = "foxdrivertunnel"
	kindMarionette = "marionettetunnel"
	kindProxy      = "proxytunnel"
)

func validKind(kind string) bool {
	switch kind {
	case kindCDP, kindFoxdriver, kindMarionette, kindProxy:
		return true
	}
	return false
}

// SSH authentication policies.
const (
	authAny      = "any"      // method "none", or "password" with an empty password
	authNone     = "none"     // only method "none"
	authPassword = "password" // only "password" with an empty password
	authRefuse   = "refuse"   // nothing is accepted
)

// How a tunnel's WebSocket is dropped on purpose.
const (
	closeAbrupt     = "abrupt"      // the TCP connection is closed without a close message
	closeCloseFrame = "close-frame" // a WebSocket close message, then the TCP connection is closed
)

// tunnelSettings apply to tunnels that connect after they were set.
type tunnelSettings struct {
	Auth            string `json:"auth"`
	RekeyBytes      uint64 `json:"rekey_bytes"`       // ssh.Config.RekeyThreshold; 0 keeps the library's default
	CloseAfterBytes int64  `json:"close_after_bytes"` // channel payload bytes, both directions, all channels
	CloseMode       string `json:"close_mode"`
	// A channel's end (EOF, then close) reaches the client this late after the target's side
	// ended, as from a busy platform: the client holds its half-closed channels that long.
	ChannelCloseDelayMs int64 `json:"channel_close_delay_ms"`
}

func (s tunnelSettings) validate() error {
	switch s.Auth {
	case authAny, authNone, authPassword, authRefuse:
	default:
		return fmt.Errorf("unknown auth policy %q", s.Auth)
	}
	switch s.CloseMode {
	case closeAbrupt, closeCloseFrame:
	default:
		return fmt.Errorf("unknown close mode %q", s.CloseMode)
	}
	if s.CloseAfterBytes < 0 {
		return fmt.Errorf("close_after_bytes must not be negative")
	}
	if s.ChannelCloseDelayMs < 0 {
		return fmt.Errorf("channel_close_delay_ms must not be negative")
	}
	return nil
}

// settingsBook holds the settings per tunnel kind; the key "*" applies to kinds without their own.
type settingsBook struct {
	mu       sync.Mutex
	defaults tunnelSettings
	byKind   map[string]tunnelSettings
}

func newSettingsBook(defaults tunnelSettings) *settingsBook {
	return &settingsBook{defaults: defaults, byKind: map[string]tunnelSettings{"*": defaults}}
}

func (b *settingsBook) forKind(kind string) tunnelSettings {
	b.mu.Lock()
	defer b.mu.Unlock()
	if s, ok := b.byKind[kind]; ok {
		return s
	}
	return b.byKind["*"]
}

// replace installs new settings; members left out of an entry keep the command-line defaults.
func (b *settingsBook) replace(entries map[string]tunnelSettings) error {
	for kind, s := range entries {
		if kind != "*" && !validKind(kind) {
			return fmt.Errorf("unknown tunnel kind %q", kind)
		}
		if err := s.validate(); err != nil {
			return fmt.Errorf("%s: %v", kind, err)
		}
	}
	b.mu.Lock()
	defer b.mu.Unlock()
	b.byKind = map[string]tunnelSettings{"*": b.defaults}
	for kind, s := range entries {
		b.byKind[kind] = s
	}
	return nil
}

func (b *settingsBook) snapshot() map[string]tunnelSettings {
	b.mu.Lock()
	defer b.mu.Unlock()
	out := make(map[string]tunnelSettings, len(b.byKind))
	for k, v := range b.byKind {
		out[k] = v
	}
	return out
}

func (b *settingsBook) defaultsCopy() tunnelSettings {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.defaults
}

// generateHostKey makes the SSH host key for this run; no key is ever stored.
func generateHostKey(keyType string) (ssh.Signer, error) {
	var key any
	var err error
	switch keyType {
	case "ed25519":
		_, key, err = ed25519.GenerateKey(rand.Reader)
	case "ecdsa":
		key, err = ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	case "rsa":
		key, err = rsa.GenerateKey(rand.Reader, 3072)
	default:
		return nil, fmt.Errorf("unknown host key type %q", keyType)
	}
	if err != nil {
		return nil, err
	}
	return ssh.NewSignerFromKey(key)
}

func fingerprintSHA256(key ssh.PublicKey) string {
	sum := sha256.Sum256(key.Marshal())
	return "SHA256:" + base64.RawStdEncoding.EncodeToString(sum[:])
}

// fingerprintMD5 is the colon-separated lower-case hex form, 47 characters.
func fingerprintMD5(key ssh.PublicKey) string {
	sum := md5.Sum(key.Marshal())
	parts := make([]string, len(sum))
	for i, b := range sum {
		parts[i] = fmt.Sprintf("%02x", b)
	}
	return strings.Join(parts, ":")
}
