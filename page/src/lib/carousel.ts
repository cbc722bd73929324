// The carousel's motion, a chunk of its own: the first slide is drawn with the page, and the
// carousel starts turning once this has loaded, off the path to the page's first paint.
import Swiper from 'swiper';
import { EffectFade } from 'swiper/modules';
import { steppedEase } from './fade';
import { prefersReducedMotion } from './motion';

export interface CarouselControl {
  /** Stops the motion for good and lets the slides go. */
  stop(): void;
  /** Pauses or resumes the turning; the user's reduced-motion setting keeps it paused. */
  setPaused(paused: boolean): void;
}

const delayMs = 3000;
const fadeMs = 1500;
// Film's rate: smooth to the eye for a fade this slow (see fade.ts).
const fadeFramesPerSecond = 24;

/** Loops the slides with a 1500 ms cross-fade every 3000 ms, touched or not, unless paused. */
export function startCarousel(element: HTMLElement): CarouselControl {
  const reduced = prefersReducedMotion();
  // Read by the slides' transition (Carousel.svelte).
  element.style.setProperty('--fade-easing', steppedEase(fadeMs, fadeFramesPerSecond));
  const swiper = new Swiper(element, {
    modules: [EffectFade],
    effect: 'fade',
    fadeEffect: { crossFade: true },
    loop: true,
    speed: fadeMs,
  });
  const turning = reduced ? undefined : turnEvery(swiper, element, delayMs);
  return {
    stop: () => {
      turning?.stop();
      swiper.destroy(true, true);
    },
    setPaused(paused) {
      turning?.setPaused(paused);
    },
  };
}

/**
 * Turns the slides `delay` ms after each cross-fade ends, as Swiper's autoplay did, with timers
 * alone: that autoplay counts down in a requestAnimationFrame loop for as long as it runs, so the
 * web process rendered a frame at the display's rate even while nothing moved. A mouse resting on
 * the carousel or a hidden page holds the wait, and it goes on from there; after the user's pause,
 * or a drag, it begins again.
 */
function turnEvery(swiper: Swiper, element: HTMLElement, delay: number) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let left = delay;
  let waitingSince = 0;
  let paused = false; // by the user, or while the keyboard focus is inside
  let pointer = false; // a mouse rests on the carousel
  let stopped = false;

  const cancel = () => {
    clearTimeout(timer);
    timer = undefined;
  };
  const wait = () => {
    cancel();
    if (stopped || paused || pointer || document.visibilityState === 'hidden' || swiper.animating) return;
    waitingSince = Date.now();
    timer = setTimeout(() => {
      timer = undefined;
      left = delay;
      swiper.slideNext();
    }, left);
  };
  const hold = () => {
    if (timer === undefined) return;
    cancel();
    left = Math.max(0, left - (Date.now() - waitingSince));
  };
  const onPointerEnter = (event: PointerEvent) => {
    if (event.pointerType !== 'mouse') return;
    pointer = true;
    hold();
  };
  const onPointerLeave = (event: PointerEvent) => {
    if (event.pointerType !== 'mouse') return;
    pointer = false;
    wait();
  };
  const onVisibilityChange = () => (document.visibilityState === 'hidden' ? hold() : wait());

  // Every transition's end, a turn's or a drag's: the next turn is a whole delay away.
  swiper.on('transitionEnd', () => {
    left = delay;
    wait();
  });
  swiper.on('sliderFirstMove', cancel);
  element.addEventListener('pointerenter', onPointerEnter);
  element.addEventListener('pointerleave', onPointerLeave);
  document.addEventListener('visibilitychange', onVisibilityChange);
  wait();

  return {
    setPaused(value: boolean) {
      paused = value;
      left = delay;
      wait();
    },
    stop() {
      stopped = true;
      cancel();
      element.removeEventListener('pointerenter', onPointerEnter);
      element.removeEventListener('pointerleave', onPointerLeave);
      document.removeEventListener('visibilitychange', onVisibilityChange);
    },
  };
}
