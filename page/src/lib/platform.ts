// This build is the macOS installer: the system draws the title bar, so the page's own stays hidden.
export const platform: string = 'mac';
