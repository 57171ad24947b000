// The texts the bridge prints that users, scripts and the platform's operators know by heart: log
// lines, error texts and the lines on standard output. They are verbatim, odd spellings and
// spacing included ("succesfully", "Listennet", "a a standalone", trailing blanks); do not correct
// them. Most are Go-style formats for Sprintf, Errorf and the loggers' Infof and Debugf.
#pragma once

namespace qb::texts {

// Standard output
inline constexpr char kStandaloneHelp[] =
    "Starting the Cypress bridge as a a standalone application does not work. Please see %s for instructions on how to "
    "use the Cypress bridge.\nYou can use --bridgeversion to print out version information.\n\n";
inline constexpr char kHelpVersion[] = "Version: %s\n\n";
inline constexpr char kVersionLine[] = "quorbit-cypressbridge %s\n";
inline constexpr char kInvalidCypressVersionLine[] = "Error: %s\n";
inline constexpr char kChromeProbeAnswer[] = "Google Chrome %s.0.0\n";
inline constexpr char kEdgeProbeAnswer[] = "Google Chrome %s.0.0.0\n";
inline constexpr char kFirefoxProbeAnswerV12[] = "Mozilla Firefox %s.0.0.0\n";
inline constexpr char kFirefoxProbeAnswer[] = "Mozilla Firefox %s.0\n";
inline constexpr char kSessionDuration[] = "Duration Cypressbridge:  %s\n";
inline constexpr char kTerminating[] = "\rTerminating cypress bridge.\n";
inline constexpr char kTerminated[] = "\rTerminated cypress bridge.\n";
inline constexpr char kSendingHeartbeat[] = "Sending Heartbeat\n";
inline constexpr char kHeartbeatFailed[] = "Error sending Heartbeat: %s\n";
inline constexpr char kHeartbeatSent[] = "Heartbeat sent succesfully ... %s ";
inline constexpr char kPipeStarted[] = "In pipe";
inline constexpr char kPipeClosed[] = "in close\n";

// Start-up: the process log
inline constexpr char kConfigNotFoundAtConfiguredPath[] =
    "Did not find config file. I have looked at '%s, as configured by the environment variable "
    "QUORBIT_CYPRESSBRIDGE_CONFIGPATH";
inline constexpr char kConfigNotFound[] = "Did not find config file. I have looked at '%s/%s' and '%s/.quorbit/%s'";
inline constexpr char kCannotReadConfig[] = "Could not read config file";
inline constexpr char kNoHomeDirectory[] = "Could not get user home directory";
inline constexpr char kCannotCreateLogFile[] = "Could not create logfile%s";
inline constexpr char kUsingConfigFile[] = "Using config file %s\n";
inline constexpr char kNoApikey[] =
    "Config file does not contain a 'quorbit-apikey' entry and QUORBIT_API_KEY environment variable is not set";
inline constexpr char kUserRequired[] =
    "The apikey you are using requires that you add a quorbit-user (email) to the cypressbridge config";
inline constexpr char kNoProject[] = "Config file does not contain a 'quorbit-project' entry";
inline constexpr char kClosingLogFile[] = "Closing log file";
inline constexpr char kStartParsingArgs[] = "Start parsing args %s";
inline constexpr char kFirefoxChosen[] = "Firefox";
inline constexpr char kFirefoxVersion[] = "Mozilla Firefox %s";
inline constexpr char kFirefoxParsed[] = "firefox parsed";
inline constexpr char kUnknownBrowser[] = "Unknown browser";
inline constexpr char kRequestingSession[] =
    "Requesting Cypress session for user [%s] in project [%s] with [browser: %s], [platform: %s], [version: %s]\n";
inline constexpr char kApikeyMissing[] =
    "You must specify your quorbit apikey (can be found or generated on your profile page) with --apikey";
inline constexpr char kBrowserArgsLine[] = "BrowserArgs: %s";
inline constexpr char kCrashed[] = "quorbit cypressbridge has crashed: %s";

// Start-up: errors
inline constexpr char kInvalidCypressVersion[] = "Invalid Cypress-Version: %s, should be one of 'v12', 'v13' or 'v14'";
inline constexpr char kInvalidProjectId[] = "You must specify a proper quorbit project id";
inline constexpr char kNoBrowserArgs[] =
    "You must specify the cypress browser arguments. Note: cypress bridge is not a stand-alone tool but must be set as "
    "a browser in cypress (with --browser)";
inline constexpr char kUnparsableBrowserArgs[] =
    "Unable to parse browser args: '%w'. Note: cypress bridge is not a stand-alone tool but must be set as a browser "
    "in cypress (with --browser)";
inline constexpr char kInvalidPortNumber[] = "Not a valid port number '%s'";
inline constexpr char kNoDebuggingPortArgument[] = "browserArgs does not contain a '--remote-debugging-port' argument";
inline constexpr char kNoProxyServerArgument[] = "browserArgs does not contain a '--proxy-server' argument";
inline constexpr char kNoProfileArgument[] = "browserArgs does not contain a '-profile' argument";
inline constexpr char kInvalidProfilePath[] = "browserArgs does contain an invalid profilePath: '";
inline constexpr char kNoHttpProxyPort[] = "browserArgs does not contain a valid http_proxy port";
inline constexpr char kNoFoxdriverPort[] = "browserArgs does not contain a valid foxdriver port";
inline constexpr char kNoMarionettePort[] = "browserArgs does not contain a valid marionette port";

// Platform client
inline constexpr char kClientPrefix[] = "client";
inline constexpr char kInvalidFingerprint[] = "Invalid fingerprint (%s)";
inline constexpr char kFingerprint[] = "Fingerprint %s";
inline constexpr char kInvalidProxyUrl[] = "Invalid proxy URL (%s)";

// Session
inline constexpr char kSessionPrefix[] = "cypresslogic";
inline constexpr char kCreateFailed[] = "Unable to create Cypress session at quorbit: %s";
inline constexpr char kCreateRefused[] = "Unable to create Cypress session at quorbit2: %s";
inline constexpr char kResponseType[] = "Response type is %s";
inline constexpr char kNewSession[] = "New Cypress Session is %s";
inline constexpr char kTerminationError[] = "Error %s";
inline constexpr char kTerminatingSession[] = "Terminating cypress session";
inline constexpr char kTerminatedSession[] = "Terminated cypressSession: %s";
inline constexpr char kTerminateFailed[] =
    "Unable to terminate Cypress session at quorbit: %s (let's ignore that for once)";
inline constexpr char kProxyCloseFailed[] = "Error closing Proxy SSH connection: %s";
inline constexpr char kProxyClosed[] = "closed Proxy SSH connection";
inline constexpr char kDevToolsCloseFailed[] = "Error closing CDP SSH connection: %s";
inline constexpr char kDevToolsClosed[] = "closed CDP SSH connection";
inline constexpr char kSessionFinished[] = "Session finished";
inline constexpr char kSessionTimeout[] = "SessionTimeout: %d";
inline constexpr char kTimeoutReset[] = "Timeout reset: will trigger at %s";
inline constexpr char kTimedOut[] = "Timeout: No activity on sshChannels for more than %s";

// Tunnels
inline constexpr char kConnectingTo[] = "Connecting to: %s";
inline constexpr char kFoxdriverTrace1[] = "Foxdriver .";
inline constexpr char kFoxdriverTrace2[] = "Foxdriver ..";
inline constexpr char kFoxdriverTrace3[] = "Foxdriver ...";
inline constexpr char kFoxdriverTrace4[] = "Foxdriver ....";
inline constexpr char kIpParamFailed[] = "IPParam failed";
inline constexpr char kTunnelWaitError[] = "Error: %s";
inline constexpr char kStartingProxyTunnel[] = "Starting proxy tunnel with port %d";
inline constexpr char kProxyTunnelDialError[] = "Error starting proxy tunnel: %w";
inline constexpr char kProxyHandshaking[] = "Handshaking ...";
inline constexpr char kProxyConnected[] = "Connected Proxytunnel ";
inline constexpr char kProxyDisconnected[] = "Proxy connection disconnected\n";
inline constexpr char kAcceptedChannel[] = "Accepted new channel [ssh]";
inline constexpr char kSharedConnectionPrefix[] = "shared-conn#%d";
inline constexpr char kCdpDialError[] = "Error starting CDP tunnel: %w";
inline constexpr char kCdpConnecting[] = "Connecting CDP with port %d";
inline constexpr char kCdpHandshaking[] = "Handshaking cdp...";
inline constexpr char kCdpConnected[] = "Connected CDP Tunnel ";
inline constexpr char kCdpProxyDebug[] = "CDP Proxy ";
inline constexpr char kCdpProxyInfo[] = "Proxy-CDP: ";
inline constexpr char kCdpDisconnected[] = "CDP connection disconnected\n";
inline constexpr char kFoxdriverDialError[] = "Error starting foxdriver tunnel: %w";
inline constexpr char kFoxdriverConnecting[] = "Connecting Foxdriver with port: %d";
inline constexpr char kFoxdriverDialed[] = "Foxdiver websocketConn";
inline constexpr char kFoxdriverHandshaking[] = "Handshaking foxdriver ...";
inline constexpr char kFoxdriverConnected[] = "Connected Fox Driver Tunnel ";
inline constexpr char kFoxdriverProxyDebug[] = "Foxdriver Proxy ";
inline constexpr char kFoxdriverProxyInfo[] = "Proxy-Foxdriver: ";
inline constexpr char kFoxdriverDisconnected[] = "Foxdriver connection disconnected\n";
inline constexpr char kMarionetteDialError[] = "Error starting marionette tunnel: %w";
inline constexpr char kMarionetteConnecting[] = "Connecting Marionette with port: %d";
inline constexpr char kMarionetteDialed[] = "Marionette websocketConn";
inline constexpr char kMarionetteHandshaking[] = "Handshaking marionette ...";
inline constexpr char kMarionetteConnected[] = "Connected marionette";
inline constexpr char kMarionetteProxyDebug[] = "Marionette Proxy ";
inline constexpr char kMarionetteProxyInfo[] = "Proxy-Marionette: ";
inline constexpr char kMarionetteDisconnected[] = "marionette connection disconnected\n";
inline constexpr char kNonBinaryMessage[] = "<WARNING> non-binary msg";

// Local listener and its connections
inline constexpr char kListenerPrefix[] = "proxy#%d:%s";
inline constexpr char kStartingListener[] = "Starting proxy %s";
inline constexpr char kListening[] = "Listening";
inline constexpr char kListenerContextDone[] = "Listennet Closed due to done context";
inline constexpr char kListenerClosed[] = "Proxy listener has closed";
inline constexpr char kAcceptError[] = "Accept error: %s";
inline constexpr char kListenerConnectionPrefix[] = "proxy-conn#%d";
inline constexpr char kConnectionOpen[] = "Open";
inline constexpr char kNoRemoteConnection[] = "No remote connection";
inline constexpr char kGettingChannel[] = "About to get new channel";
inline constexpr char kGotChannel[] = "Got new channel";
inline constexpr char kStreamError[] = "Stream error: %s";
inline constexpr char kConnectionClosed[] = "Close (sent %s received %s)";
inline constexpr char kHandlingStream[] = "Calling HandleTCPStream for port %s:%s";
inline constexpr char kRemoteFailed[] = "Remote failed (%s)";
inline constexpr char kCountedOpen[] = "%s: Open";
inline constexpr char kCountedClose[] = "%s: Close (sent %s received %s)";
inline constexpr char kDataSent[] = "Data sent from src to dst: %d bytes";
inline constexpr char kDataReceived[] = "Data received from dst to src: %d bytes";
inline constexpr char kConnectionCounts[] = "[%d/%d]";

}  // namespace qb::texts
