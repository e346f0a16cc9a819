// The collector's fleet page in Chromium, from a real collector on a seeded
// SQLite database: the three plots drawn with no script, their bars and
// points checked against /api/summary, axe clean, the read token required
// when the summary is not public, and the README's picture of the page.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import AxeBuilder from '@axe-core/playwright';

import { WIDE, closeBrowser, launchBrowser } from './support/browser.mjs';
import { monthOfFleet, withCollector } from './support/collector.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '../..');
const artifacts = path.join(here, 'artifacts');
const TOKEN = 'browser-test-read-token-0123456789abcdef';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await closeBrowser(browser);
});

// A page with JavaScript off, as the collector's page needs none; every
// console message and failed request is a problem. axe runs a script of its
// own in the page, so options.forAxe turns JavaScript on and lets that
// script (Playwright's, not the page's) past the page's policy.
async function openPage(url, headers = {}, options = {}) {
  const context = await browser.newContext({
    viewport: WIDE,
    javaScriptEnabled: Boolean(options.forAxe),
    bypassCSP: Boolean(options.forAxe),
    extraHTTPHeaders: headers,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on('console', (message) => problems.push(message.text()));
  page.on('requestfailed', (request) => problems.push(`failed: ${request.url()}`));
  const response = await page.goto(url);
  return { context, page, response, problems };
}

async function summaryOf(collector, headers = {}) {
  const answer = await fetch(new URL('/api/summary', collector.url), { headers });
  assert.equal(answer.status, 200);
  return answer.json();
}

// The geometry and numbers of a plot's bars and points as drawn.
function plotOf(page, id) {
  return page.evaluate((svgId) => {
    const svg = document.getElementById(svgId);
    const numberOf = (element, name) => Number.parseFloat(element.getAttribute(name));
    return {
      baseline: numberOf(svg, 'data-baseline'),
      plotHeight: numberOf(svg, 'data-plot-height'),
      title: svg.querySelector(':scope > title')?.textContent ?? '',
      desc: svg.querySelector(':scope > desc')?.textContent ?? '',
      label: svg.getAttribute('aria-labelledby'),
      bars: [...svg.querySelectorAll('rect.bar')].map((rect) => ({
        day: rect.getAttribute('data-day'),
        first: rect.getAttribute('data-first-bucket'),
        last: rect.getAttribute('data-last-bucket'),
        devices: Number(rect.getAttribute('data-devices')),
        y: numberOf(rect, 'y'),
        height: numberOf(rect, 'height'),
        drawnHeight: rect.getBoundingClientRect().height,
      })),
      points: [...svg.querySelectorAll('circle')].map((circle) => ({
        day: circle.getAttribute('data-day'),
        series: circle.getAttribute('data-series'),
        value: Number(circle.getAttribute('data-value')),
        cy: numberOf(circle, 'cy'),
      })),
    };
  }, id);
}

// Bars stand on the baseline and their heights keep the counts' ratios.
function assertBarsMatch(plot, counts) {
  assert.deepEqual(
    plot.bars.map((bar) => bar.devices),
    counts,
  );
  const largest = Math.max(...counts);
  const perDevice = plot.bars.find((bar) => bar.devices === largest).height / largest;
  assert.ok(perDevice > 0);
  for (const bar of plot.bars) {
    assert.ok(Math.abs(bar.y + bar.height - plot.baseline) < 0.02, `bar ${JSON.stringify(bar)} off the baseline`);
    assert.ok(Math.abs(bar.height - perDevice * bar.devices) < 0.02, `bar ${JSON.stringify(bar)} out of scale`);
    assert.ok(bar.height <= plot.plotHeight + 0.01);
  }
}

describe('collector page', { timeout: 120000 }, () => {
  test('the three plots are drawn from the numbers of /api/summary, with no script', async () => {
    await withCollector({ seed: monthOfFleet() }, async (collector) => {
      const summary = await summaryOf(collector);
      const view = await openPage(collector.url);
      try {
        assert.equal(view.response.status(), 200);
        const policy = view.response.headers()['content-security-policy'];
        assert.match(policy, /^default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]+='; /);
        assert.doesNotMatch(policy, /unsafe/);
        assert.equal(await view.page.locator('script').count(), 0);
        // The style sheet ran under the policy: the bars have its colour.
        const fill = await view.page.locator('#devices-plot rect.bar').first().evaluate((rect) => getComputedStyle(rect).fill);
        assert.equal(fill, 'rgb(47, 111, 159)');

        const days = summary.days;
        assert.equal(days.length, 30);
        const devices = await plotOf(view.page, 'devices-plot');
        assert.deepEqual(
          devices.bars.map((bar) => bar.day),
          days.map((day) => day.day),
        );
        assertBarsMatch(
          devices,
          days.map((day) => day.devices),
        );
        assert.ok(devices.bars.some((bar) => bar.drawnHeight > 20), 'the bars are drawn');
        assert.equal(devices.title, 'Devices per day');
        assert.match(devices.desc, /One bar per day/);

        // The newest day with sizes to show; no bucket of fewer than 5.
        const latest = days.findLast((day) => day.total_buckets.length > 0);
        assert.equal(latest.day, days.at(-1).day);
        for (const day of days) {
          for (const group of [...day.total_buckets, ...day.ratio_buckets]) {
            assert.ok(group.devices >= summary.minimum_bucket_devices, `${day.day}: ${JSON.stringify(group)}`);
          }
        }
        const sizes = await plotOf(view.page, 'sizes-plot');
        assert.equal(sizes.title, `RAM sizes on ${latest.day}`);
        assertBarsMatch(
          sizes,
          latest.total_buckets.map((group) => group.devices),
        );
        assert.deepEqual(
          sizes.bars.map((bar) => [Number(bar.first), Number(bar.last)]),
          latest.total_buckets.map((group) => [group.first_bucket, group.last_bucket]),
        );
        const sizesTable = await view.page.locator('#sizes-table tbody tr').allTextContents();
        assert.deepEqual(
          sizesTable,
          latest.total_buckets.map((group) => `${group.label}${group.devices}`),
        );

        const ratios = await plotOf(view.page, 'ratios-plot');
        const expected = days
          .filter((day) => day.percentiles)
          .flatMap((day) => ['p10', 'p50', 'p90'].map((series) => ({ day: day.day, series, value: day.percentiles[series] })));
        // The day of three devices and the day without aggregates have none.
        assert.equal(expected.length, 28 * 3);
        const drawn = ratios.points.map(({ day, series, value }) => ({ day, series, value }));
        const order = (a, b) => `${a.series} ${a.day}`.localeCompare(`${b.series} ${b.day}`);
        assert.deepEqual(drawn.sort(order), expected.sort(order));
        for (const point of ratios.points) {
          assert.ok(Math.abs(point.cy - (ratios.baseline - ratios.plotHeight * point.value)) < 0.02, JSON.stringify(point));
        }
        assert.deepEqual(view.problems, []);
      } finally {
        await view.context.close();
      }
    });
  });

  test('axe finds nothing, and the picture for the README', async () => {
    await withCollector({ seed: monthOfFleet() }, async (collector) => {
      const view = await openPage(collector.url, {}, { forAxe: true });
      try {
        const results = await new AxeBuilder({ page: view.page }).analyze();
        const found = results.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
        assert.deepEqual(found, []);
        assert.ok(results.passes.length > 10);
        // For a person to look at; README's picture only when asked for,
        // so that a test run leaves the tree as it was.
        mkdirSync(artifacts, { recursive: true });
        await view.page.screenshot({ path: path.join(artifacts, 'collector-page.png'), fullPage: true });
        if (process.env.TORMEL_WRITE_DOCS_PICTURE === '1') {
          await view.page.screenshot({ path: path.join(repository, 'docs', 'collector-page.png'), fullPage: true });
        }
      } finally {
        await view.context.close();
      }
    });
  });

  test('behind the read token, the page needs it', async () => {
    await withCollector({ token: TOKEN, seed: monthOfFleet() }, async (collector) => {
      for (const headers of [{}, { Authorization: 'Bearer not-the-token-at-all-0123456789abcdef' }]) {
        const refused = await openPage(collector.url, headers);
        try {
          assert.equal(refused.response.status(), 401);
          assert.match(refused.response.headers()['www-authenticate'], /^Bearer realm="ram-tormel-collector"/);
          assert.equal(await refused.page.locator('svg').count(), 0);
        } finally {
          await refused.context.close();
        }
      }
      const authorization = { Authorization: `Bearer ${TOKEN}` };
      const summary = await summaryOf(collector, authorization);
      const view = await openPage(collector.url, authorization);
      try {
        assert.equal(view.response.status(), 200);
        const devices = await plotOf(view.page, 'devices-plot');
        assertBarsMatch(
          devices,
          summary.days.map((day) => day.devices),
        );
        assert.equal(await view.page.locator('svg[role="img"]').count(), 3);
      } finally {
        await view.context.close();
      }
    });
  });
});
