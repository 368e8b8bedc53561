import { defineConfig } from '@playwright/test';

// Drives the system's own Chromium against a daemon the test harness has
// started; nothing is downloaded. Chromium writes below its home (crash
// reports, settings): given CONSOLE_BROWSER_HOME, that is its home, which
// the harness removes with the rest of the test's files.
const home = process.env.CONSOLE_BROWSER_HOME;

export default defineConfig({
  testDir: 'tests',
  testMatch: '*.walk.ts',
  timeout: 180_000,
  retries: 0,
  workers: 1,
  reporter: [['line']],
  outputDir: process.env.CONSOLE_ARTIFACTS ? `${process.env.CONSOLE_ARTIFACTS}/results` : 'test-results',
  use: {
    baseURL: process.env.CONSOLE_URL,
    viewport: { width: 1400, height: 900 },
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
    launchOptions: {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      ...(home ? { env: { ...process.env, HOME: home } as Record<string, string> } : {}),
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
});
