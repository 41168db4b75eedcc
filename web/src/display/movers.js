// The two movers of the display page, each running once per animation frame until it is
// stopped: auto-scroll at the state's speed and the voice glide towards a target offset.
// Both report the position they reach. A mover ends by generation: starting or stopping
// one makes its running frame loop end at its next frame.
import { reachedEnd } from './displayLogic.js';

/** Least time between two position reports, in milliseconds. */
const REPORT_INTERVAL = 100;

/**
 * @param {object} page
 * @param {() => HTMLElement|undefined} page.box the scroll box, once it exists
 * @param {() => number} page.speed the state's speed, read in every frame
 * @param {(fraction: number) => void} page.report reports a position
 * @param {() => void} page.reachedEnd auto-scroll has come to the end of the text
 */
export function createMovers(page) {
  let autoGeneration = 0;
  let glideGeneration = 0;
  /** @type {number|null} */
  let glideTarget = null;

  /** Largest scroll offset of the box, 0 when the text fits (or there is no box). */
  function maxOffset() {
    const box = page.box();
    if (!box) return 0;
    return box.scrollHeight - box.clientHeight;
  }

  function startAuto() {
    autoGeneration += 1;
    const generation = autoGeneration;
    let lastFrame = performance.now();
    let accumulator = 0;
    let lastReport = 0;
    const frame = (now) => {
      if (generation !== autoGeneration) return;
      requestAnimationFrame(frame);
      const box = page.box();
      if (!box) return;
      const dt = now - lastFrame;
      lastFrame = now;
      const max = maxOffset();
      if (max <= 0) return;
      accumulator += (page.speed() * 10 * dt) / 1000;
      if (accumulator >= 1) {
        const whole = Math.floor(accumulator);
        box.scrollTop += whole;
        accumulator -= whole;
      }
      const offset = box.scrollTop;
      if (now - lastReport > REPORT_INTERVAL) {
        page.report(Math.min(offset / max, 1));
        lastReport = now;
      }
      if (reachedEnd(offset, max)) {
        autoGeneration += 1;
        page.reachedEnd();
      }
    };
    requestAnimationFrame(frame);
  }

  function startGlide() {
    glideGeneration += 1;
    const generation = glideGeneration;
    const startBox = page.box();
    glideTarget = startBox ? startBox.scrollTop : 0;
    let lastFrame = performance.now();
    let lastReport = 0;
    const frame = (now) => {
      if (generation !== glideGeneration) return;
      requestAnimationFrame(frame);
      const box = page.box();
      if (!box || glideTarget === null) return;
      const dt = now - lastFrame;
      lastFrame = now;
      const max = maxOffset();
      if (max <= 0) return;
      const offset = box.scrollTop;
      const diff = glideTarget - offset;
      if (Math.abs(diff) >= 0.5) {
        let step = diff * (1 - Math.pow(0.88, dt / 50));
        // Browsers that keep whole-pixel offsets would drop steps below one pixel, and
        // the glide would stall short of its target; such steps move one pixel instead.
        if (Math.abs(step) < 1) step = Math.sign(diff) * Math.min(1, Math.abs(diff));
        box.scrollTop = offset + step;
      }
      if (now - lastReport > REPORT_INTERVAL) {
        page.report(Math.min(box.scrollTop / max, 1));
        lastReport = now;
      }
    };
    requestAnimationFrame(frame);
  }

  return {
    maxOffset,
    startAuto,
    startGlide,
    stopAuto() {
      autoGeneration += 1;
    },
    stopGlide() {
      glideGeneration += 1;
      glideTarget = null;
    },
    /** @param {number} offset where the running glide heads now */
    glideTo(offset) {
      glideTarget = offset;
    },
  };
}
