import { defineConfig } from '@playwright/test';

// Drives the system's own Chromium against a daemon the test harness has
// started; nothing is downloaded.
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
