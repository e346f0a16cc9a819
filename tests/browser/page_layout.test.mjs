// Layout at several window widths, keyboard focus, reduced motion, an
// accessibility check with axe-core, and screenshots for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import AxeBuilder from '@axe-core/playwright';

import { withAgent } from './support/agent.mjs';
import { NARROW, WIDE, closeBrowser, controlState, launchBrowser, refreshNow, withPage } from './support/browser.mjs';

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(artifacts, { recursive: true });
});
after(async () => {
  await closeBrowser(browser);
});

// A state that the machine cannot give by itself, so that the screenshots
// and the checks see the enabled look with real-looking figures.
const ENABLED = {
  enabled: true,
  start_with_linux: true,
  total_bytes: 17179869184,
  available_bytes: 16716222464,
  reporting: false,
  last_error: '',
  last_success: '2024-05-01T12:34:56+02:00',
};
const FAILING = { ...ENABLED, last_error: 'server returned HTTP 503' };

// axe-core's findings on the page as it stands, one line each, and how
// many checks passed.
async function axeFindings(page) {
  const results = await new AxeBuilder({ page }).analyze();
  return {
    found: results.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`),
    passes: results.passes.length,
  };
}

function boxes(page) {
  return page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    };
    const first = document.getElementById('total').parentElement;
    const second = document.getElementById('available').parentElement;
    const style = getComputedStyle(first);
    return {
      column: box(document.querySelector('main')),
      first: box(first),
      second: box(second),
      heading: Number.parseFloat(getComputedStyle(document.querySelector('h1')).fontSize),
      cardPadding: Number.parseFloat(style.paddingLeft),
      panelPadding: Number.parseFloat(getComputedStyle(document.getElementById('save').closest('section')).paddingLeft),
      overflow: document.scrollingElement.scrollWidth - window.innerWidth,
    };
  });
}

describe('layout', { timeout: 90000 }, () => {
  test('column, heading and cards at several widths', async () => {
    const cases = [
      { width: 1280, column: 720, heading: 72, stacked: false },
      { width: 752, column: 720, heading: 67.68, stacked: false },
      { width: 700, column: 668, heading: 63, stacked: false },
      { width: 541, column: 509, heading: 48.69, stacked: false },
      { width: 540, column: 508, heading: 48.6, stacked: true },
      { width: 400, column: 368, heading: 44, stacked: true },
      { width: 320, column: 288, heading: 44, stacked: true },
    ];
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, {}, async (view) => {
        let wide;
        for (const c of cases) {
          await view.page.setViewportSize({ width: c.width, height: 900 });
          const b = await boxes(view.page);
          const where = `width ${c.width}`;
          assert.ok(Math.abs(b.column.width - c.column) < 0.5, `${where}: column ${b.column.width}`);
          assert.ok(Math.abs(b.column.left - (c.width - c.column) / 2) < 0.5, `${where}: centred`);
          assert.ok(Math.abs(b.heading - c.heading) < 0.05, `${where}: heading ${b.heading}`);
          assert.ok(b.overflow <= 0, `${where}: no sideways scrolling`);
          if (c.stacked) {
            assert.ok(b.second.top >= b.first.bottom, `${where}: second card below the first`);
            assert.equal(b.second.left, b.first.left, where);
            assert.ok(Math.abs(b.first.width - b.column.width) < 0.5, `${where}: full-width card`);
            // Tighter inner spacing than in a wide window.
            assert.ok(b.cardPadding < wide.cardPadding, `${where}: card padding ${b.cardPadding}`);
            assert.ok(b.panelPadding < wide.panelPadding, `${where}: panel padding ${b.panelPadding}`);
          } else {
            assert.equal(b.second.top, b.first.top, `${where}: cards side by side`);
            assert.ok(b.second.left > b.first.right, where);
            assert.ok(Math.abs(b.first.width - b.second.width) < 0.5, `${where}: equal columns`);
            wide = wide ?? b;
          }
        }
      });
    });
  });

  test('every control shows a visible keyboard focus, in order', async () => {
    await withAgent({}, async (agent) => {
      const setup = async (page) => ((await controlState(page)).patch = ENABLED);
      await withPage(browser, agent, { setup }, async (view) => {
        for (const id of ['enabled', 'startup', 'endpoint', 'previewtoggle', 'save', 'send', 'uninstall', 'exit']) {
          await view.page.keyboard.press('Tab');
          const focus = await view.page.evaluate(() => {
            const element = document.activeElement;
            const style = getComputedStyle(element);
            return {
              id: element.id,
              visible: element.matches(':focus-visible'),
              outline: style.outlineStyle,
              width: Number.parseFloat(style.outlineWidth),
            };
          });
          assert.equal(focus.id, id);
          assert.equal(focus.visible, true, id);
          assert.notEqual(focus.outline, 'none', id);
          assert.ok(focus.width >= 2, `${id}: outline ${focus.width}px`);
        }
      });
    });
  });

  test('motion stops when the user asks for reduced motion', async () => {
    const moving = (page) =>
      page.evaluate(() =>
        [...document.querySelectorAll('*')]
          .flatMap((element) => [element, ...['::before', '::after'].map((p) => [element, p])])
          .map((entry) => (Array.isArray(entry) ? getComputedStyle(...entry) : getComputedStyle(entry)))
          .filter(
            (style) =>
              style.transitionDuration.split(',').some((d) => Number.parseFloat(d) > 0) ||
              style.animationName !== 'none',
          ).length,
      );
    await withAgent({}, async (agent) => {
      await withPage(browser, agent, { reducedMotion: 'no-preference' }, async (view) => {
        assert.ok((await moving(view.page)) > 0, 'the page has motion to turn off');
      });
      await withPage(browser, agent, { reducedMotion: 'reduce' }, async (view) => {
        assert.equal(await moving(view.page), 0);
      });
    });
  });
});

describe('accessibility and screenshots', { timeout: 120000 }, () => {
  const looks = [
    { name: 'paused', patch: null },
    { name: 'enabled', patch: ENABLED },
    { name: 'failing', patch: FAILING },
    { name: 'no manager', patch: { service_manager: false } },
  ];
  for (const [sizeName, viewport] of [
    ['wide', WIDE],
    ['narrow', NARROW],
  ]) {
    test(`axe finds no violations, ${sizeName}`, async () => {
      await withAgent({}, async (agent) => {
        let control;
        const setup = async (page) => (control = await controlState(page));
        await withPage(browser, agent, { viewport, setup, reducedMotion: 'reduce' }, async (view) => {
          for (const look of looks) {
            control.patch = look.patch;
            await refreshNow(view.page);
            const { found, passes } = await axeFindings(view.page);
            assert.deepEqual(found, [], `${look.name} look`);
            assert.ok(passes > 0);
            await view.page.screenshot({
              path: path.join(artifacts, `settings-${sizeName}-${look.name.replace(' ', '-')}.png`),
              fullPage: true,
            });
          }
        });
      });
    });

    test(`the unsaved mark and the stopped view: in the column, beside Save, no violations, ${sizeName}`, async () => {
      await withAgent({ withoutManager: true }, async (agent) => {
        await withPage(browser, agent, { viewport, reducedMotion: 'reduce' }, async (view) => {
          const { page } = view;
          const check = async (name) => {
            const { found, passes } = await axeFindings(page);
            assert.deepEqual(found, [], name);
            assert.ok(passes > 0);
            assert.ok((await boxes(page)).overflow <= 0, `${name}: no sideways scrolling`);
            await page.screenshot({ path: path.join(artifacts, `settings-${sizeName}-${name}.png`), fullPage: true });
          };
          await page.locator('#endpoint').fill('https://typed.example/api/ram/report');
          const place = await page.evaluate(() => {
            const box = (id) => document.getElementById(id).getBoundingClientRect();
            const mark = box('unsaved');
            const save = box('save');
            const note = box('startupnote');
            const column = document.querySelector('main').getBoundingClientRect();
            return {
              sameRow: document.getElementById('unsaved').parentElement === document.getElementById('save').parentElement,
              // The mark sits in the actions row, no further down than one row
              // below the Save button, inside the column.
              below: mark.top - save.bottom,
              inside: mark.left >= column.left && mark.right <= column.right,
              noteInside: note.left >= column.left && note.right <= column.right && note.height > 0,
            };
          });
          assert.equal(place.sameRow, true);
          assert.ok(place.below < 60, `mark ${place.below}px below Save`);
          assert.equal(place.inside, true);
          assert.equal(place.noteInside, true);
          await check('unsaved');

          await page.locator('#exit').click();
          await page.waitForFunction(() => document.getElementById('chiptext').textContent === 'AGENT STOPPED');
          await check('stopped');
        });
      });
    });
  }
});
