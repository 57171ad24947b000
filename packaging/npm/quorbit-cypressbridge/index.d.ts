export interface BridgeBrowserOptions {
  /** 'chromium' for Chrome or Edge on the platform, 'firefox' for Firefox. Default: from the bridge's settings. */
  family?: 'chromium' | 'firefox';
  /** The remote browser's version: '120' or '120.0.6099.109'. Default: from the bridge's settings. */
  version?: string | number;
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

export interface SettingsBrowser {
  family: 'chromium' | 'firefox';
  /** As the settings have it, upper case: 'CHROME', 'EDGE' or 'FIREFOX'. */
  browserName: string;
  version: string;
}

export function browser(options?: BridgeBrowserOptions): CypressBrowser;
export function settingsBrowser(): SettingsBrowser;
export function binaryPath(): string;
