// The user's motion setting, read without loading the carousel's code.

/** Whether the user asked the system for less motion (WebKitGTK maps GTK's animation setting). */
export function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}
