// Launches Debian's Chromium and opens the settings page of a running agent,
// recording every request the page makes.
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const CLOSE_WAIT_MS = 10000;

export const WIDE = { width: 1280, height: 900 };
export const NARROW = { width: 400, height: 900 };

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60000,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A browser that hangs on close must not hang the suite.
export async function closeBrowser(browser) {
  if (!browser) {
    return;
  }
  let timer;
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), CLOSE_WAIT_MS);
  });
  const outcome = await Promise.race([browser.close().catch(() => 'error'), timedOut]);
  clearTimeout(timer);
  if (outcome === 'timeout') {
    console.error(`browser did not close within ${CLOSE_WAIT_MS} ms`);
  }
}

function isLoopbackUrl(text) {
  try {
    return ['127.0.0.1', 'localhost', '[::1]'].includes(new URL(text).hostname.toLowerCase());
  } catch {
    return false;
  }
}

// A save that would switch reporting on towards anything but this machine
// never reaches the agent, whatever a test does by mistake.
async function guardSaves(page, problems) {
  await page.route(
    (url) => url.pathname === '/api/settings',
    async (route) => {
      let wanted = {};
      try {
        wanted = JSON.parse(route.request().postData() ?? '{}') ?? {};
      } catch {
        // Not JSON: the agent refuses it by itself.
      }
      if (wanted.enabled === true && !isLoopbackUrl(String(wanted.endpoint ?? '').trim())) {
        problems.push(`refused to let the page save reporting on towards ${wanted.endpoint}`);
        await route.abort('blockedbyclient');
        return;
      }
      await route.continue();
    },
  );
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Gives a request that the page should not make the time to show up, before
// a test states that it did not.
export const settle = () => sleep(250);

// Retries an assertion until it holds or the time is up; the last failure is
// what the test reports.
export async function eventually(check, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) {
        throw err;
      }
    }
    await sleep(50);
  }
}

// options: viewport, clock (a paused clock that the test moves on),
// reducedMotion, setup(page) to add routes before the page loads, and
// wait (default true) for the first state answer to be shown, and
// saveGuard (default true, see below).
export async function openPage(browser, agent, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? WIDE });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const requests = [];
  const problems = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push({
      request,
      method: request.method(),
      url: request.url(),
      origin: url.origin,
      path: url.pathname,
      body: request.postData(),
      status: null,
    });
  });
  page.on('response', (response) => {
    const entry = requests.find((r) => r.request === response.request());
    if (entry) {
      entry.status = response.status();
    }
  });
  page.on('console', (message) => {
    // Failed loads are judged by their answers' statuses instead: the
    // browser's own icon request, which the page does not make, ends here too.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
      problems.push(message.text());
    }
  });
  page.on('pageerror', (err) => problems.push(String(err)));
  if (options.reducedMotion) {
    await page.emulateMedia({ reducedMotion: options.reducedMotion });
  }
  if (options.clock) {
    // Paused before the page exists, so its timers start from a known time
    // and fire only when a test moves the clock on.
    await context.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  }
  // Registered first, so it runs after any route of the test itself. Left
  // out only where a test needs requests that no route touches.
  if (options.saveGuard !== false) {
    await guardSaves(page, problems);
  }
  if (options.setup) {
    await options.setup(page);
  }
  const view = {
    context,
    page,
    requests,
    problems,
    apiRequests: (method, path) =>
      requests.filter((r) => r.method === method && (path === undefined || r.path === path)),
    text: (id) => page.locator(`#${id}`).textContent(),
    close: async () => {
      // Routes still answering when the test ends would fail afterwards.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
    },
  };
  try {
    await page.goto(agent.url);
    if (options.wait !== false) {
      await eventually(async () => {
        if ((await view.text('chiptext')) === 'CHECKING STATUS') {
          throw new Error('first state answer not shown');
        }
      });
    }
  } catch (err) {
    await context.close();
    throw err;
  }
  return view;
}

export async function withPage(browser, agent, options, body) {
  const view = await openPage(browser, agent, options);
  try {
    const result = await body(view);
    const refused = view.problems.filter((p) => p.startsWith('refused to let'));
    if (refused.length > 0) {
      throw new Error(refused.join('; '));
    }
    return result;
  } finally {
    await view.close();
  }
}

// Answers /api/state from the real agent with fields laid over it, or fully
// by `control.respond(route)` when that is set. Everything else reaches the
// agent untouched.
export async function controlState(page) {
  const control = { patch: null, respond: null, answered: 0 };
  await page.route(
    (url) => url.pathname === '/api/state',
    async (route) => {
      control.answered += 1;
      if (control.respond) {
        await control.respond(route);
        return;
      }
      const real = await route.fetch();
      const snapshot = await real.json();
      await route.fulfill({ response: real, body: JSON.stringify({ ...snapshot, ...control.patch }) });
    },
  );
  return control;
}

export function rgb(hex) {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

export function styleOf(page, selector, properties) {
  return page.locator(selector).evaluate(
    (element, names) => {
      const style = getComputedStyle(element);
      return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)]));
    },
    properties,
  );
}

// The headers as sent, including those the browser adds itself.
export async function headersOf(entry) {
  let timer;
  const fallback = new Promise((resolve) => {
    timer = setTimeout(() => resolve(entry.request.headers()), 3000);
  });
  try {
    return await Promise.race([entry.request.allHeaders(), fallback]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs the page's own refresh and waits for it to finish.
export function refreshNow(page) {
  return page.evaluate(() => refresh());
}
