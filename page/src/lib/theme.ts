// The four colour themes; anything else falls back to blue.
export const themes = ['blue', 'green', 'orange', 'cyan'] as const;
export type ThemeName = (typeof themes)[number];

export function themeName(value: unknown): ThemeName {
  return themes.find((theme) => theme === value) ?? 'blue';
}

export function statusImages(theme: ThemeName): { error: string; success: string } {
  return { error: `/${theme}/error.png`, success: `/${theme}/succeed.png` };
}
