package main

import (
	"io"
	"net"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// wsConn shows a WebSocket connection as a byte stream: every Write is one binary message, and
// Read returns the payloads of the received messages (binary or text) one after the other.
type wsConn struct {
	ws *websocket.Conn

	readMu sync.Mutex
	reader io.Reader // the message being read, or nil

	writeMu sync.Mutex // gorilla allows one writer at a time
	// Messages go out as frames of at most the write buffer's size, as a streaming writer
	// makes them, rather than as one frame each.
	bufferedFrames bool

	textMessages atomic.Int64
	// Everything read is dropped and nothing is written: a path that went dead without a word.
	blackHoled atomic.Bool
}

func newWSConn(ws *websocket.Conn) *wsConn {
	return &wsConn{ws: ws}
}

func (c *wsConn) Read(p []byte) (int, error) {
	c.readMu.Lock()
	defer c.readMu.Unlock()
	for {
		if c.reader == nil {
			kind, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			if kind == websocket.TextMessage {
				c.textMessages.Add(1)
			}
			c.reader = r
		}
		n, err := c.reader.Read(p)
		if err == io.EOF {
			c.reader = nil
			if n == 0 {
				continue
			}
			err = nil
		}
		if err == nil && c.blackHoled.Load() {
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	if err := c.writeMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) writeMessage(kind int, p []byte) error {
	if c.blackHoled.Load() {
		return nil
	}
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	if !c.bufferedFrames {
		return c.ws.WriteMessage(kind, p)
	}
	w, err := c.ws.NextWriter(kind)
	if err != nil {
		return err
	}
	if _, err := w.Write(p); err != nil {
		return err
	}
	return w.Close()
}

// closeWith ends the connection the way a fault asks for.
func (c *wsConn) closeWith(mode string) error {
	if mode == closeCloseFrame {
		c.writeMu.Lock()
		c.ws.WriteControl(websocket.CloseMessage,
			websocket.FormatCloseMessage(websocket.CloseGoingAway, "closed by the emulator"),
			time.Now().Add(2*time.Second))
		c.writeMu.Unlock()
	}
	return c.ws.Close()
}

func (c *wsConn) Close() error                       { return c.ws.Close() }
func (c *wsConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
func (c *wsConn) SetDeadline(t time.Time) error {
	if err := c.ws.SetReadDeadline(t); err != nil {
		return err
	}
	return c.ws.SetWriteDeadline(t)
}

// sendText puts a text message into the stream, as a fault.
func (c *wsConn) sendText(p []byte) error {
	return c.writeMessage(websocket.TextMessage, p)
}
