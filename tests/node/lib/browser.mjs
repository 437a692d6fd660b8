// Debian's chromium driven by playwright-core: headless, no sandbox (tests run
// as root in containers), nothing talking to the network on its own, and a
// fresh profile for every test.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { defer, tempDir } from './launcher.mjs';

export const CHROMIUM = '/usr/bin/chromium';

export function chromiumMissing() {
  return fs.existsSync(CHROMIUM) ? false : `${CHROMIUM} is missing: install the Debian package chromium (scripts/setup.sh --test)`;
}

// extraArgs: e.g. a host-resolver rule that maps a made-up name to loopback.
export async function openBrowser(t, extraArgs = []) {
  const profile = tempDir(t, 'chromium');
  const context = await chromium.launchPersistentContext(path.join(profile, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    locale: 'ru-RU',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
      '--disable-sync',
      ...extraArgs,
    ],
  });
  defer(t, () => context.close());
  return context;
}

// Collects what the page script throws or logs as an error. Chromium's own
// "Failed to load resource" lines for answers with an error status are left
// out: the page shows those answers itself.
export function watchPageErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      errors.push(`console: ${message.text()}`);
    }
  });
  return errors;
}
