package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sort"
)

// creationBody is the session creation request. Pointers tell a missing member from a zero one.
type creationBody struct {
	ProjectID      *string      `json:"projectId"`
	Browser        *browserCaps `json:"browser"`
	SlotID         *string      `json:"slotId,omitempty"`
	BrowserArgs    *string      `json:"browserArgs"`
	CDPPort        *int         `json:"cdpPort"`
	ProxyPort      *int         `json:"proxyPort"`
	MarionettePort *int         `json:"marionettePort"`
	FoxDriverPort  *int         `json:"foxDriverPort"`
}

type browserCaps struct {
	BrowserType *string `json:"browserType"`
	Version     *string `json:"version"`
	Platform    *string `json:"platform"`
}

// Member names exactly as they must appear (encoding/json alone would match them without case).
var (
	bodyMembers = map[string]bool{"projectId": true, "browser": true, "slotId": false, "browserArgs": true,
		"cdpPort": true, "proxyPort": true, "marionettePort": true, "foxDriverPort": true}
	browserMembers = map[string]bool{"browserType": true, "version": true, "platform": true}
)

// decodeCreationBody accepts exactly one JSON object with the creation members and nothing else.
func decodeCreationBody(raw []byte) (creationBody, error) {
	var body creationBody
	var members map[string]json.RawMessage
	if err := decodeOne(raw, &members); err != nil {
		return body, err
	}
	if err := checkMembers(members, bodyMembers, ""); err != nil {
		return body, err
	}
	var browser map[string]json.RawMessage
	if err := json.Unmarshal(members["browser"], &browser); err != nil {
		return body, fmt.Errorf("browser: %v", err)
	}
	if err := checkMembers(browser, browserMembers, "browser."); err != nil {
		return body, err
	}
	if err := decodeOne(raw, &body); err != nil {
		return body, err
	}
	if body.Browser == nil || body.Browser.BrowserType == nil || body.Browser.Version == nil || body.Browser.Platform == nil {
		return body, errors.New("browser must be an object with browserType, version and platform")
	}
	switch *body.Browser.BrowserType {
	case "CHROME", "EDGE", "FIREFOX":
	default:
		return body, fmt.Errorf("unsupported browserType %q", *body.Browser.BrowserType)
	}
	for _, check := range []struct {
		name   string
		port   *int
		absent bool // -1 and -2 mark a port the browser does not have
	}{
		{"cdpPort", body.CDPPort, false},
		{"proxyPort", body.ProxyPort, false},
		{"marionettePort", body.MarionettePort, true},
		{"foxDriverPort", body.FoxDriverPort, true},
	} {
		p := *check.port
		if (p < 1 || p > 65535) && !(check.absent && (p == -1 || p == -2)) {
			return body, fmt.Errorf("%s %d is not a port", check.name, p)
		}
	}
	return body, nil
}

func decodeOne(raw []byte, into any) error {
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.DisallowUnknownFields()
	if err := dec.Decode(into); err != nil {
		return err
	}
	if _, err := dec.Token(); err != io.EOF {
		return errors.New("data after the JSON object")
	}
	return nil
}

func checkMembers(members map[string]json.RawMessage, allowed map[string]bool, prefix string) error {
	if members == nil {
		return fmt.Errorf("%sexpected a JSON object", prefix)
	}
	var unknown, missing []string
	for name, raw := range members {
		if _, ok := allowed[name]; !ok {
			unknown = append(unknown, prefix+name)
		} else if string(raw) == "null" {
			return fmt.Errorf("%s%s is null", prefix, name)
		}
	}
	for name, required := range allowed {
		if _, ok := members[name]; required && !ok {
			missing = append(missing, prefix+name)
		}
	}
	sort.Strings(unknown)
	sort.Strings(missing)
	if len(unknown) > 0 {
		return fmt.Errorf("unknown members %v", unknown)
	}
	if len(missing) > 0 {
		return fmt.Errorf("missing members %v", missing)
	}
	return nil
}
