// Pages of another site on this machine (another loopback port) that send
// the agent what a browser lets them: a fetch with a huge header name, whose
// preflight carries the name, and an image request that carries 20 cookies
// of 4,000 bytes set for 127.0.0.1 (cookies ignore the port). The agent
// refuses both and keeps running.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { withAgent } from './support/agent.mjs';
import { closeBrowser, eventually, launchBrowser } from './support/browser.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await closeBrowser(browser);
});

// The hostile site: each page's script comes from `pages`, with the agent's
// origin filled in; it reports its outcome in document.title.
async function startSite(pages) {
  const server = http.createServer((request, response) => {
    const script = pages[new URL(request.url, 'http://x').pathname];
    if (!script) {
      response.statusCode = 404;
      response.end();
      return;
    }
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end(`<!doctype html><title>running</title><script>${script}</script>`);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

function hugeHeaderFetch(agentOrigin) {
  return `
    const name = 'x' + 'n'.repeat(69999);
    fetch(${JSON.stringify(agentOrigin + '/api/state')}, { headers: { [name]: '1' } })
      .then(() => (document.title = 'answered'), () => (document.title = 'failed'));`;
}

function cookiesThenImage(agentOrigin) {
  return `
    for (let i = 0; i < 20; i++) {
      document.cookie = 'c' + i + '=' + 'v'.repeat(3990) + '; path=/';
    }
    const image = new Image();
    image.onload = () => (document.title = 'loaded');
    image.onerror = () => (document.title = 'failed');
    image.src = ${JSON.stringify(agentOrigin + '/icon.png')};`;
}

async function stateAnswers(agent) {
  const answer = await fetch(`${agent.origin}/api/state`, {
    headers: { 'X-RAM-TORMEL-TOKEN': agent.token },
  });
  return answer.status;
}

describe('pages of another loopback site', { timeout: 90000 }, () => {
  const cases = [
    { name: 'a fetch with a header name of 70,000 characters', script: hugeHeaderFetch },
    { name: '20 cookies of 4,000 bytes for 127.0.0.1, then an image', script: cookiesThenImage },
  ];
  test('neither ends the agent, which serves on', async () => {
    await withAgent({}, async (agent) => {
      const pages = {};
      cases.forEach((each, i) => (pages[`/page${i}`] = each.script(agent.origin)));
      const site = await startSite(pages);
      const context = await browser.newContext();
      const agentRequests = [];
      context.on('request', (request) => {
        if (request.url().startsWith(agent.origin)) {
          agentRequests.push(request.url());
        }
      });
      try {
        for (const [i, each] of cases.entries()) {
          const page = await context.newPage();
          await page.goto(`${site.origin}/page${i}`);
          // The agent refuses the request (431), so it fails in the page.
          await eventually(async () => assert.equal(await page.title(), 'failed', each.name), 15000);
          await page.close();
          assert.equal(agent.exit, null, `${each.name}: the agent ended: ${agent.output}`);
          assert.equal(await stateAnswers(agent), 200, each.name);
        }
        assert.ok(agentRequests.some((url) => url.endsWith('/icon.png')), 'the image was asked for');
      } finally {
        await context.close();
        await site.close();
      }
      assert.equal(agent.exit, null);
      assert.equal(agent.output.trim().split('\n').length, 1, agent.output);
    });
  });
});
