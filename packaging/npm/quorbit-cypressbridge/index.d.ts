export interface BridgeBrowserOptions {
  /** 'chromium' for Chrome or Edge on the platform, 'firefox' for Firefox. Default 'chromium'. */
  family?: 'chromium' | 'firefox';
  /** The remote browser's version, as in the bridge's settings: '120' or '120.0.6099.109'. */
  version: string | number;
  /** What `cypress run --browser` takes. Default 'quorbit-chrome' or 'quorbit-firefox'. */
  name?: string;
  displayName?: string;
  channel?: string;
}

export interface CypressBrowser {
  name: string;
  family: 'chromium' | 'firefox';
  channel: string;
  displayName: string;
  version: string;
  majorVersion: number;
  path: string;
}

export function browser(options: BridgeBrowserOptions): CypressBrowser;
export function binaryPath(): string;
