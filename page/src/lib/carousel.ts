// The carousel's motion, a chunk of its own: the first slide is drawn with the page, and the
// carousel starts turning once this has loaded, off the path to the page's first paint.
import Swiper from 'swiper';
import { Autoplay, EffectFade } from 'swiper/modules';

/** Loops the slides with a 1500 ms cross-fade every 3000 ms, touched or not; gives the way to stop. */
export function startCarousel(element: HTMLElement): () => void {
  const swiper = new Swiper(element, {
    modules: [Autoplay, EffectFade],
    effect: 'fade',
    fadeEffect: { crossFade: true },
    loop: true,
    speed: 1500,
    autoplay: { delay: 3000, disableOnInteraction: false },
  });
  return () => swiper.destroy(true, true);
}
