// Command platform-emulator stands in for the remote testing platform in tests, benchmarks and
// the demo: the session REST calls, the WebSocket tunnels with an SSH server inside, a real
// headless browser per session, request recording and fault injection.
package main

import (
	"crypto/tls"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"
	"time"
)

// config is everything the command line sets.
type config struct {
	listen      string
	adminListen string
	base        string
	apiKey      string
	tlsCert     string
	tlsKey      string
	readyFile   string
	logFile     string
	hostKeyType string
	strictPaths bool

	noBrowser      bool
	chromiumPath   string
	firefoxPath    string
	noSandbox      bool
	browserTimeout time.Duration

	targets             map[string]string // tunnel kind -> host:port overriding the browser's
	dropTunnelsOnDelete bool
	wsFrameBytes        int // the largest WebSocket frame the tunnels write; 0: one frame per message

	tunnelDefaults tunnelSettings
}

const apiKeyEnv = "QUORBIT_EMULATOR_API_KEY"

func parseFlags(args []string, stderr io.Writer) (config, error) {
	var cfg config
	fs := flag.NewFlagSet("platform-emulator", flag.ContinueOnError)
	fs.SetOutput(stderr)
	fs.StringVar(&cfg.listen, "listen", "127.0.0.1:0", "address of the platform listener (REST, tunnels and /_emulator/)")
	fs.StringVar(&cfg.adminListen, "admin-listen", "", "optional extra plain-HTTP listener serving only /_emulator/")
	fs.StringVar(&cfg.base, "base", "", "base path of the platform endpoints, e.g. /api/v1")
	fs.StringVar(&cfg.apiKey, "api-key", "", "the accepted API token (default: $"+apiKeyEnv+")")
	fs.StringVar(&cfg.tlsCert, "tls-cert", "", "PEM certificate chain: serve the platform listener over TLS")
	fs.StringVar(&cfg.tlsKey, "tls-key", "", "PEM private key for -tls-cert")
	fs.StringVar(&cfg.readyFile, "ready-file", "", "write the start-up JSON line to this file once listening")
	fs.StringVar(&cfg.logFile, "log-file", "", "write the log here instead of standard error")
	fs.StringVar(&cfg.hostKeyType, "host-key", "ed25519", "SSH host key type: ed25519, ecdsa or rsa")
	fs.BoolVar(&cfg.strictPaths, "strict-paths", false, "answer 404 to paths with repeated slashes instead of matching them collapsed")
	fs.BoolVar(&cfg.noBrowser, "no-browser", false, "start no browser; tunnels reach only the -*-target addresses")
	fs.StringVar(&cfg.chromiumPath, "chromium", defaultExecutable("/usr/lib/chromium/chromium", "chromium"), "Chromium executable (CHROME and EDGE sessions)")
	fs.StringVar(&cfg.firefoxPath, "firefox", defaultExecutable("/usr/lib/firefox-esr/firefox-esr", "firefox-esr"), "Firefox executable (FIREFOX sessions)")
	fs.BoolVar(&cfg.noSandbox, "no-sandbox", os.Geteuid() == 0, "start Chromium with --no-sandbox (default when root)")
	fs.DurationVar(&cfg.browserTimeout, "browser-timeout", 60*time.Second, "how long a browser may take to open its ports")
	cdp := fs.String("cdp-target", "", "host:port that cdptunnel channels reach instead of the browser")
	fox := fs.String("foxdriver-target", "", "host:port that foxdrivertunnel channels reach instead of the browser")
	mar := fs.String("marionette-target", "", "host:port that marionettetunnel channels reach instead of the browser")
	fs.IntVar(&cfg.wsFrameBytes, "ws-frame-bytes", 0, "write the tunnels' WebSocket messages as frames of at most this many bytes, as common servers do (4096); 0: one frame per message")
	fs.BoolVar(&cfg.dropTunnelsOnDelete, "drop-tunnels-on-delete", false, "close a session's tunnels when it is deleted")
	fs.StringVar(&cfg.tunnelDefaults.Auth, "auth", authAny, "SSH authentication: any (none or empty password), none, password (empty password only) or refuse")
	fs.Uint64Var(&cfg.tunnelDefaults.RekeyBytes, "rekey-bytes", 0, "SSH key re-exchange every this many bytes (0: library default; minimum 256)")
	fs.Int64Var(&cfg.tunnelDefaults.CloseAfterBytes, "close-after-bytes", 0, "drop a tunnel's WebSocket once its channels carried this many bytes (0: never)")
	fs.StringVar(&cfg.tunnelDefaults.CloseMode, "close-mode", closeAbrupt, "how -close-after-bytes drops the WebSocket: abrupt or close-frame")
	fs.Int64Var(&cfg.tunnelDefaults.ChannelCloseDelayMs, "channel-close-delay-ms", 0, "end each channel (EOF, then close) this many milliseconds after its target's side ended")
	if err := fs.Parse(args); err != nil {
		return cfg, err
	}
	if fs.NArg() != 0 {
		return cfg, fmt.Errorf("unexpected arguments: %q", fs.Args())
	}
	if cfg.apiKey == "" {
		cfg.apiKey = os.Getenv(apiKeyEnv)
	}
	if cfg.apiKey == "" {
		return cfg, fmt.Errorf("no API key: set -api-key or $%s", apiKeyEnv)
	}
	if (cfg.tlsCert == "") != (cfg.tlsKey == "") {
		return cfg, errors.New("-tls-cert and -tls-key go together")
	}
	cfg.base = normaliseBase(cfg.base)
	cfg.targets = map[string]string{}
	for kind, target := range map[string]string{kindCDP: *cdp, kindFoxdriver: *fox, kindMarionette: *mar} {
		if target == "" {
			continue
		}
		if _, _, err := net.SplitHostPort(target); err != nil {
			return cfg, fmt.Errorf("bad target for %s: %v", kind, err)
		}
		cfg.targets[kind] = target
	}
	if err := cfg.tunnelDefaults.validate(); err != nil {
		return cfg, err
	}
	return cfg, nil
}

// normaliseBase gives "" or a path with one leading and no trailing slash.
func normaliseBase(base string) string {
	base = strings.Trim(base, "/")
	if base == "" {
		return ""
	}
	return "/" + base
}

func defaultExecutable(preferred, fallback string) string {
	if _, err := os.Stat(preferred); err == nil {
		return preferred
	}
	return fallback
}

// readyInfo is printed on standard output (and written to -ready-file) once the listeners run.
type readyInfo struct {
	URL           string `json:"url"`
	Listen        string `json:"listen"`
	Admin         string `json:"admin"`
	HostKeyType   string `json:"host_key_type"`
	HostKeySHA256 string `json:"host_key_sha256"`
	HostKeyMD5    string `json:"host_key_md5"`
}

func main() {
	cfg, err := parseFlags(os.Args[1:], os.Stderr)
	if err != nil {
		if errors.Is(err, flag.ErrHelp) {
			os.Exit(0)
		}
		fmt.Fprintln(os.Stderr, "platform-emulator:", err)
		os.Exit(2)
	}
	logOut := io.Writer(os.Stderr)
	if cfg.logFile != "" {
		f, err := os.OpenFile(cfg.logFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			fmt.Fprintln(os.Stderr, "platform-emulator:", err)
			os.Exit(1)
		}
		defer f.Close()
		logOut = f
	}
	logger := log.New(logOut, "platform-emulator: ", log.LstdFlags|log.Lmicroseconds)

	emu, err := newEmulator(cfg, logger)
	if err != nil {
		logger.Print(err)
		os.Exit(1)
	}
	info, err := emu.start()
	if err != nil {
		logger.Print(err)
		emu.shutdown()
		os.Exit(1)
	}
	line, _ := json.Marshal(info)
	if cfg.readyFile != "" {
		if err := writeFileAtomically(cfg.readyFile, append(line, '\n')); err != nil {
			logger.Print(err)
			emu.shutdown()
			os.Exit(1)
		}
	}
	fmt.Println(string(line))

	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
	select {
	case sig := <-signals:
		logger.Printf("%v: shutting down", sig)
	case err := <-emu.serveErrors:
		logger.Printf("listener failed: %v", err)
	}
	emu.shutdown()
}

// writeFileAtomically lets a waiting test read either nothing or the whole line.
func writeFileAtomically(path string, data []byte) error {
	tmp, err := os.CreateTemp(filepath.Dir(path), ".ready-*")
	if err != nil {
		return err
	}
	if _, err := tmp.Write(data); err != nil {
		tmp.Close()
		os.Remove(tmp.Name())
		return err
	}
	if err := tmp.Close(); err != nil {
		os.Remove(tmp.Name())
		return err
	}
	return os.Rename(tmp.Name(), path)
}

// start opens the listeners and serves them in the background.
func (e *emulator) start() (readyInfo, error) {
	ln, err := net.Listen("tcp", e.cfg.listen)
	if err != nil {
		return readyInfo{}, err
	}
	scheme := "http"
	if e.cfg.tlsCert != "" {
		cert, err := tls.LoadX509KeyPair(e.cfg.tlsCert, e.cfg.tlsKey)
		if err != nil {
			ln.Close()
			return readyInfo{}, err
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12})
		scheme = "https"
	}
	addr := ln.Addr().String()
	info := readyInfo{
		URL:           scheme + "://" + addr + e.cfg.base,
		Listen:        addr,
		Admin:         scheme + "://" + addr + adminPrefix,
		HostKeyType:   e.hostKey.PublicKey().Type(),
		HostKeySHA256: fingerprintSHA256(e.hostKey.PublicKey()),
		HostKeyMD5:    fingerprintMD5(e.hostKey.PublicKey()),
	}
	e.serve(ln, e.rootHandler())
	if e.cfg.adminListen != "" {
		adminLn, err := net.Listen("tcp", e.cfg.adminListen)
		if err != nil {
			return readyInfo{}, err
		}
		info.Admin = "http://" + adminLn.Addr().String() + adminPrefix
		e.serve(adminLn, e.adminOnlyHandler())
	}
	e.logger.Printf("listening on %s (base %q)", addr, e.cfg.base)
	return info, nil
}

func (e *emulator) serve(ln net.Listener, handler http.Handler) {
	srv := &http.Server{Handler: handler, ReadHeaderTimeout: 30 * time.Second, ErrorLog: e.logger}
	e.mu.Lock()
	e.servers = append(e.servers, srv)
	e.mu.Unlock()
	go func() {
		if err := srv.Serve(ln); err != nil && !errors.Is(err, http.ErrServerClosed) {
			select {
			case e.serveErrors <- err:
			default:
			}
		}
	}()
}
