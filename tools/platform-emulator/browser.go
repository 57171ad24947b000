package main

import (
	"bufio"
	"bytes"
	"context"
	"encoding/base64"
	"errors"
	"fmt"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// browserProcess is the headless browser of one session; its ports are the tunnels' targets.
type browserProcess struct {
	name    string
	cmd     *exec.Cmd
	dir     string            // temporary home, profile and log; removed on stop
	targets map[string]string // tunnel kind -> 127.0.0.1:port
	exited  chan struct{}
}

const browserPollInterval = 50 * time.Millisecond

// startBrowser starts the session's browser and waits until its ports are open. The browser
// arguments of the session are never executed: the emulator builds its own argument vector and
// takes only the proxy port and, for Firefox, the profile preferences.
func startBrowser(ctx context.Context, cfg config, body creationBody) (*browserProcess, error) {
	dir, err := os.MkdirTemp("", "platform-emulator-browser-")
	if err != nil {
		return nil, err
	}
	var b *browserProcess
	switch *body.Browser.BrowserType {
	case "FIREFOX":
		b, err = startFirefox(ctx, cfg, body, dir)
	default:
		b, err = startChromium(ctx, cfg, body, dir)
	}
	if err != nil {
		os.RemoveAll(dir)
		return nil, err
	}
	return b, nil
}

func (b *browserProcess) pid() int { return b.cmd.Process.Pid }

func (b *browserProcess) describe() string {
	kinds := make([]string, 0, len(b.targets))
	for kind := range b.targets {
		kinds = append(kinds, kind)
	}
	sort.Strings(kinds)
	parts := []string{fmt.Sprintf("%s pid=%d", b.name, b.pid())}
	for _, kind := range kinds {
		parts = append(parts, kind+"="+b.targets[kind])
	}
	return strings.Join(parts, " ")
}

// browserEnv gives the browser a private home and nothing of the emulator's environment but
// the basics (the API key stays out of it).
func browserEnv(home string, extra ...string) []string {
	env := []string{"HOME=" + home, "XDG_CONFIG_HOME=" + filepath.Join(home, ".config"),
		"XDG_CACHE_HOME=" + filepath.Join(home, ".cache")}
	for _, name := range []string{"PATH", "LANG", "TZ"} {
		if v, ok := os.LookupEnv(name); ok {
			env = append(env, name+"="+v)
		}
	}
	return append(env, extra...)
}

func launch(name, path string, args, env []string, dir string) (*browserProcess, error) {
	logFile, err := os.Create(filepath.Join(dir, "browser.log"))
	if err != nil {
		return nil, err
	}
	defer logFile.Close()
	cmd := exec.Command(path, args...)
	cmd.Env = env
	cmd.Dir = dir
	cmd.Stdout = logFile
	cmd.Stderr = logFile
	// Own process group, so that stop reaches the browser's helper processes too; killed with us.
	cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true, Pdeathsig: syscall.SIGKILL}
	if err := cmd.Start(); err != nil {
		return nil, err
	}
	b := &browserProcess{name: name, cmd: cmd, dir: dir, targets: map[string]string{}, exited: make(chan struct{})}
	go func() {
		cmd.Wait()
		close(b.exited)
	}()
	return b, nil
}

// failed stops the browser and returns err with the end of the browser's log.
func (b *browserProcess) failed(err error) error {
	b.stop()
	return fmt.Errorf("%s: %v%s", b.name, err, b.logTail())
}

func (b *browserProcess) logTail() string {
	data, err := os.ReadFile(filepath.Join(b.dir, "browser.log"))
	if err != nil || len(data) == 0 {
		return ""
	}
	if len(data) > 600 {
		data = data[len(data)-600:]
	}
	return "; browser log ends: " + strings.TrimSpace(string(data))
}

// stop ends the browser's process group: a polite signal first, then a kill.
func (b *browserProcess) stop() {
	pgid := b.cmd.Process.Pid
	syscall.Kill(-pgid, syscall.SIGTERM)
	select {
	case <-b.exited:
	case <-time.After(5 * time.Second):
	}
	syscall.Kill(-pgid, syscall.SIGKILL) // helpers that outlived the main process
	select {
	case <-b.exited:
	case <-time.After(5 * time.Second):
	}
	if os.RemoveAll(b.dir) != nil {
		time.Sleep(200 * time.Millisecond) // a helper may still have been writing
		os.RemoveAll(b.dir)
	}
}

// waitUntil polls ready until it succeeds, the browser exits or ctx ends.
func (b *browserProcess) waitUntil(ctx context.Context, ready func() bool) error {
	ticker := time.NewTicker(browserPollInterval)
	defer ticker.Stop()
	for !ready() {
		select {
		case <-b.exited:
			return errors.New("exited before its ports were open")
		case <-ctx.Done():
			return errors.New("ports not open in time")
		case <-ticker.C:
		}
	}
	return nil
}

func startChromium(ctx context.Context, cfg config, body creationBody, dir string) (*browserProcess, error) {
	profile := filepath.Join(dir, "profile")
	home := filepath.Join(dir, "home")
	args := []string{
		"--headless=new",
		"--remote-debugging-port=0", // the browser picks a free port and writes it to DevToolsActivePort
		"--remote-debugging-address=127.0.0.1",
		"--user-data-dir=" + profile,
		"--proxy-server=http://127.0.0.1:" + strconv.Itoa(*body.ProxyPort),
		"--proxy-bypass-list=<-loopback>",
		"--disable-gpu",
		"--no-first-run",
		"--no-default-browser-check",
		"--disable-background-networking",
		"--disable-component-update",
		"--disable-sync",
		"--disable-quic",
		"--disable-dev-shm-usage",
		"--disable-default-apps",
		"--disable-domain-reliability",
		"--disable-client-side-phishing-detection",
		"--disable-breakpad",
		"--no-pings",
		"--disable-features=Translate,MediaRouter,OptimizationHints,NetworkTimeServiceQuerying",
		"--password-store=basic",
		"--use-mock-keychain",
		"--window-size=1280,720",
	}
	if cfg.noSandbox {
		args = append(args, "--no-sandbox")
	}
	args = append(args, "about:blank")
	if err := os.MkdirAll(home, 0o700); err != nil {
		return nil, err
	}
	b, err := launch("chromium", cfg.chromiumPath, args, browserEnv(home), dir)
	if err != nil {
		return nil, err
	}
	var port int
	err = b.waitUntil(ctx, func() bool {
		data, err := os.ReadFile(filepath.Join(profile, "DevToolsActivePort"))
		if err != nil {
			return false
		}
		line, _, _ := strings.Cut(string(data), "\n")
		port, err = strconv.Atoi(strings.TrimSpace(line))
		return err == nil && port > 0
	})
	if err != nil {
		return nil, b.failed(err)
	}
	b.targets[kindCDP] = net.JoinHostPort("127.0.0.1", strconv.Itoa(port))
	return b, nil
}

var (
	tempArgBlock = regexp.MustCompile(` --tempArgBEGIN:([A-Za-z0-9+/=]*)END:(\S*)`)
	userPrefLine = regexp.MustCompile(`^\s*user_pref\(\s*"[^"\\]+"\s*,.*\)\s*;\s*$`)
)

// firefoxProfile returns the preference lines of the profile block in the browser arguments,
// without any line that is not a plain user_pref call.
func firefoxProfile(browserArgs string) ([]string, error) {
	m := tempArgBlock.FindStringSubmatch(browserArgs)
	if m == nil {
		return nil, nil
	}
	content, err := base64.StdEncoding.DecodeString(m[1])
	if err != nil {
		return nil, fmt.Errorf("profile block: %v", err)
	}
	var lines []string
	scanner := bufio.NewScanner(bytes.NewReader(content))
	scanner.Buffer(make([]byte, 64*1024), 1<<20)
	for scanner.Scan() {
		line := strings.TrimRight(scanner.Text(), "\r")
		if userPrefLine.MatchString(line) {
			lines = append(lines, line)
		}
	}
	return lines, scanner.Err()
}

func freePort() (int, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return 0, err
	}
	defer ln.Close()
	return ln.Addr().(*net.TCPAddr).Port, nil
}

func startFirefox(ctx context.Context, cfg config, body creationBody, dir string) (*browserProcess, error) {
	prefs, err := firefoxProfile(*body.BrowserArgs)
	if err != nil {
		return nil, err
	}
	ports := map[string]int{}
	for _, kind := range []string{kindCDP, kindFoxdriver, kindMarionette} {
		if ports[kind], err = freePort(); err != nil {
			return nil, err
		}
	}
	proxyPort := *body.ProxyPort
	// Later lines win in user.js: these keep the browser on its own ports and on the tunnel's proxy.
	overrides := []struct {
		name  string
		value any
	}{
		{"marionette.port", ports[kindMarionette]},
		{"devtools.debugger.remote-enabled", true},
		{"devtools.debugger.remote-host", "127.0.0.1"},
		{"devtools.debugger.remote-port", ports[kindFoxdriver]},
		{"devtools.debugger.prompt-connection", false},
		{"devtools.chrome.enabled", true},
		{"network.proxy.type", 1},
		{"network.proxy.http", "127.0.0.1"},
		{"network.proxy.http_port", proxyPort},
		{"network.proxy.ssl", "127.0.0.1"},
		{"network.proxy.ssl_port", proxyPort},
		{"network.proxy.no_proxies_on", ""},
		{"network.proxy.allow_hijacking_localhost", true},
		{"browser.shell.checkDefaultBrowser", false},
		{"datareporting.policy.dataSubmissionEnabled", false},
		{"toolkit.telemetry.reportingpolicy.firstRun", false},
		{"app.update.disabledForTesting", true},
	}
	for _, o := range overrides {
		value := fmt.Sprint(o.value)
		if s, ok := o.value.(string); ok {
			value = strconv.Quote(s)
		}
		prefs = append(prefs, fmt.Sprintf("user_pref(%q, %s);", o.name, value))
	}
	profile := filepath.Join(dir, "profile")
	home := filepath.Join(dir, "home")
	for _, d := range []string{profile, home} {
		if err := os.MkdirAll(d, 0o700); err != nil {
			return nil, err
		}
	}
	if err := os.WriteFile(filepath.Join(profile, "user.js"), []byte(strings.Join(prefs, "\n")+"\n"), 0o600); err != nil {
		return nil, err
	}
	args := []string{
		"--headless", "--marionette", "--no-remote", "--new-instance",
		"--profile", profile,
		"--start-debugger-server", strconv.Itoa(ports[kindFoxdriver]),
		"--remote-debugging-port", strconv.Itoa(ports[kindCDP]),
		"about:blank",
	}
	env := browserEnv(home, "MOZ_HEADLESS_WIDTH=1280", "MOZ_HEADLESS_HEIGHT=720")
	b, err := launch("firefox", cfg.firefoxPath, args, env, dir)
	if err != nil {
		return nil, err
	}
	for kind, port := range ports {
		b.targets[kind] = net.JoinHostPort("127.0.0.1", strconv.Itoa(port))
	}
	// A probe connection that closes at once is harmless to all three servers.
	err = b.waitUntil(ctx, func() bool {
		for _, target := range b.targets {
			c, err := net.DialTimeout("tcp", target, time.Second)
			if err != nil {
				return false
			}
			c.Close()
		}
		return true
	})
	if err != nil {
		return nil, b.failed(err)
	}
	return b, nil
}
