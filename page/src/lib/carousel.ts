// The carousel's motion, a chunk of its own: the first slide is drawn with the page, and the
// carousel starts turning once this has loaded, off the path to the page's first paint.
import Swiper from 'swiper';
import { Autoplay, EffectFade } from 'swiper/modules';
import { prefersReducedMotion } from './motion';

export interface CarouselControl {
  /** Stops the motion for good and lets the slides go. */
  stop(): void;
  /** Pauses or resumes the turning; the user's reduced-motion setting keeps it paused. */
  setPaused(paused: boolean): void;
}


/** Loops the slides with a 1500 ms cross-fade every 3000 ms, touched or not, unless paused. */
export function startCarousel(element: HTMLElement): CarouselControl {
  const reduced = prefersReducedMotion();
  const swiper = new Swiper(element, {
    modules: [Autoplay, EffectFade],
    effect: 'fade',
    fadeEffect: { crossFade: true },
    loop: true,
    speed: 1500,
    autoplay: reduced ? false : { delay: 3000, disableOnInteraction: false, pauseOnMouseEnter: true },
  });
  return {
    stop: () => swiper.destroy(true, true),
    setPaused(paused) {
      if (reduced) return;
      if (paused) swiper.autoplay.stop();
      else swiper.autoplay.start();
    },
  };
}
