// Writes the README's picture of the settings page: a real agent in a
// throw-away home (reporting off, as a new installation has it) shown in
// Debian's Chromium. scripts/screenshot.sh builds the agent and runs this.
//   node screenshot.mjs OUTPUT.png
import path from 'node:path';

import { withAgent } from './support/agent.mjs';
import { WIDE, closeBrowser, launchBrowser, withPage } from './support/browser.mjs';

const output = process.argv[2];
if (!output) {
  console.error('usage: node screenshot.mjs OUTPUT.png');
  process.exit(2);
}

const browser = await launchBrowser();
try {
  await withAgent({}, async (agent) => {
    await withPage(browser, agent, { viewport: WIDE, reducedMotion: 'reduce' }, async (view) => {
      const chip = await view.text('chiptext');
      if (chip !== 'REPORTING PAUSED') {
        throw new Error(`the page shows "${chip}", not reporting off`);
      }
      await view.page.screenshot({ path: path.resolve(output), fullPage: true });
    });
  });
} finally {
  await closeBrowser(browser);
}
console.log(`wrote ${path.resolve(output)}`);
