// A small SSH server on golang.org/x/crypto/ssh for the SSH client's tests. It listens on a
// loopback port, prints "LISTENING <port>", and serves channels by type:
//
//	echo       sends back what it reads, until EOF
//	sha256     reads until EOF, answers with the hex SHA-256 of what it read
//	source     extra data = 8-byte big-endian count: sends that many pseudo-random bytes, then
//	           their raw 32-byte SHA-256
//	reverse    opens a channel "quorbit-reverse" back to the client with the same extra data,
//	           sends "ping" and EOF on it, reads the answer, and reports "ok:<answer>" or
//	           "rejected:<reason>:<message>" here
//	requests   sends channel and global requests with and without want-reply, reports the
//	           answers as "channel:<bool> global:<bool>"
//	reject-me  is rejected with "not today"
//	hang-up    closes the whole connection
//	direct-tcpip  joins the channel to a TCP connection to the 127.0.0.1 port it names (RFC 4254
//	           section 7.2), passing each side's end on as a half-close
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	mathrand "math/rand"
	"net"
	"os"
	"strconv"
	"strings"

	"golang.org/x/crypto/ssh"
)

func main() {
	user := flag.String("user", "", "accepted user name")
	password := flag.String("password", "", "accepted password")
	refuse := flag.Bool("refuse", false, "refuse every authentication")
	rekeyBytes := flag.Uint64("rekey-bytes", 0, "re-exchange keys after this many bytes (0: Go's default)")
	ciphers := flag.String("ciphers", "", "comma-separated cipher list (empty: Go's default)")
	authorizedKey := flag.String("authorized-key", "", "a public key file (OpenSSH format) whose key is accepted for -user")
	flag.Parse()

	_, key, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	config := &ssh.ServerConfig{
		PasswordCallback: func(c ssh.ConnMetadata, pass []byte) (*ssh.Permissions, error) {
			if !*refuse && c.User() == *user && string(pass) == *password {
				return nil, nil
			}
			return nil, errors.New("denied")
		},
		AuthLogCallback: func(c ssh.ConnMetadata, method string, err error) {
			fmt.Printf("AUTH %s %v\n", method, err == nil)
		},
	}
	if *authorizedKey != "" {
		// Lets OpenSSH's client in too, so that both clients can be measured against this server.
		text, err := os.ReadFile(*authorizedKey)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		allowed, _, _, _, err := ssh.ParseAuthorizedKey(text)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		config.PublicKeyCallback = func(c ssh.ConnMetadata, key ssh.PublicKey) (*ssh.Permissions, error) {
			if !*refuse && c.User() == *user && bytes.Equal(key.Marshal(), allowed.Marshal()) {
				return nil, nil
			}
			return nil, errors.New("denied")
		}
	}
	config.RekeyThreshold = *rekeyBytes
	if *ciphers != "" {
		config.Ciphers = strings.Split(*ciphers, ",")
	}
	config.AddHostKey(signer)

	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("HOSTKEY %s\n", ssh.FingerprintLegacyMD5(signer.PublicKey()))
	fmt.Printf("LISTENING %d\n", listener.Addr().(*net.TCPAddr).Port)
	for {
		c, err := listener.Accept()
		if err != nil {
			return
		}
		go serve(c, config)
	}
}

func serve(c net.Conn, config *ssh.ServerConfig) {
	conn, chans, reqs, err := ssh.NewServerConn(c, config)
	if err != nil {
		fmt.Printf("HANDSHAKE-ERROR %v\n", err)
		return
	}
	fmt.Printf("CLIENT-VERSION %s\n", conn.ClientVersion())
	go ssh.DiscardRequests(reqs)
	for nc := range chans {
		go handle(conn, nc)
	}
	fmt.Printf("CONNECTION-END %v\n", conn.Wait())
}

func accept(nc ssh.NewChannel) ssh.Channel {
	ch, reqs, err := nc.Accept()
	if err != nil {
		return nil
	}
	go ssh.DiscardRequests(reqs)
	return ch
}

func handle(conn *ssh.ServerConn, nc ssh.NewChannel) {
	switch nc.ChannelType() {
	case "echo":
		if ch := accept(nc); ch != nil {
			io.Copy(ch, ch)
			ch.CloseWrite()
			ch.Close()
		}
	case "sha256":
		if ch := accept(nc); ch != nil {
			h := sha256.New()
			io.Copy(h, ch)
			fmt.Fprintf(ch, "%x", h.Sum(nil))
			ch.Close()
		}
	case "source":
		extra := nc.ExtraData()
		if len(extra) != 8 {
			nc.Reject(ssh.ConnectionFailed, "need an 8-byte count")
			return
		}
		if ch := accept(nc); ch != nil {
			left := binary.BigEndian.Uint64(extra)
			random := mathrand.New(mathrand.NewSource(int64(left)))
			h := sha256.New()
			buf := make([]byte, 48*1024)
			for left > 0 {
				n := uint64(len(buf))
				if n > left {
					n = left
				}
				random.Read(buf[:n])
				h.Write(buf[:n])
				if _, err := ch.Write(buf[:n]); err != nil {
					break
				}
				left -= n
			}
			ch.Write(h.Sum(nil))
			ch.Close()
		}
	case "reverse":
		if ch := accept(nc); ch != nil {
			back, reqs, err := conn.OpenChannel("quorbit-reverse", nc.ExtraData())
			var openErr *ssh.OpenChannelError
			if errors.As(err, &openErr) {
				fmt.Fprintf(ch, "rejected:%d:%s", uint32(openErr.Reason), openErr.Message)
				ch.Close()
				return
			}
			if err != nil {
				fmt.Fprintf(ch, "error:%v", err)
				ch.Close()
				return
			}
			go ssh.DiscardRequests(reqs)
			back.Write([]byte("ping"))
			back.CloseWrite()
			answer, _ := io.ReadAll(back)
			back.Close()
			fmt.Fprintf(ch, "ok:%s", answer)
			ch.Close()
		}
	case "requests":
		if ch := accept(nc); ch != nil {
			ch.SendRequest("no-reply@quorbit", false, nil)
			channelOK, err := ch.SendRequest("test@quorbit", true, []byte("data"))
			if err != nil {
				fmt.Fprintf(ch, "channel-error:%v", err)
			}
			conn.SendRequest("no-reply@quorbit", false, nil)
			globalOK, _, err := conn.SendRequest("test@quorbit", true, []byte("data"))
			if err != nil {
				fmt.Fprintf(ch, "global-error:%v", err)
			}
			fmt.Fprintf(ch, "channel:%v global:%v", channelOK, globalOK)
			ch.Close()
		}
	case "reject-me":
		nc.Reject(ssh.Prohibited, "not today")
	case "direct-tcpip":
		var target struct {
			Host       string
			Port       uint32
			OriginHost string
			OriginPort uint32
		}
		if err := ssh.Unmarshal(nc.ExtraData(), &target); err != nil || target.Host != "127.0.0.1" {
			nc.Reject(ssh.Prohibited, "only 127.0.0.1 targets")
			return
		}
		tcp, err := net.Dial("tcp", net.JoinHostPort(target.Host, strconv.Itoa(int(target.Port))))
		if err != nil {
			nc.Reject(ssh.ConnectionFailed, err.Error())
			return
		}
		if ch := accept(nc); ch != nil {
			done := make(chan struct{})
			go func() {
				io.Copy(tcp, ch)
				tcp.(*net.TCPConn).CloseWrite()
				close(done)
			}()
			io.Copy(ch, tcp)
			ch.CloseWrite()
			<-done
			ch.Close()
		}
		tcp.Close()
	case "hang-up":
		conn.Close()
	default:
		nc.Reject(ssh.UnknownChannelType, "unknown channel type")
	}
}
