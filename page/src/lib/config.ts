// The product's and the page's configuration documents, compiled in, and the product value lookup.
import appInfoDocument from '$config/appInfo.json';
import appResourceDocument from '$config/appResource.json';

export interface TraceURLs {
  download?: string;
  install?: string;
  success?: string;
  error?: string;
}

export interface PlatformSection {
  feedURL?: string;
  trace?: TraceURLs;
  [key: string]: unknown;
}

export interface AppInfo {
  app?: string;
  brand?: string;
  win?: PlatformSection;
  mac?: PlatformSection;
  name?: string;
  appId?: string;
  email?: string;
  business?: string;
  extraInfo?: unknown;
  [key: string]: unknown;
}

export interface SlideItem {
  name: string;
  image: string;
  fontSize: number;
  textColor: string;
  width: number;
  height: number;
  pos: { left: number; top: number; right: number; bottom: number };
}

export interface AppResource {
  theme?: string;
  window: { width: number; height: number };
  swiper: SlideItem[];
  locale: Record<string, Record<string, string>>;
}

export const appInfo: AppInfo = appInfoDocument;
export const appResource: AppResource = appResourceDocument;

function isEmpty(value: unknown): boolean {
  return value === undefined || value === null || value === '';
}

/** A product value: the top level of appInfo first, its `mac` section when the top level has none. */
export function productValue(info: AppInfo, key: string): unknown {
  const top = info[key];
  return isEmpty(top) ? info.mac?.[key] : top;
}

/** A product value that is sent as text; anything that is not text is sent as empty. */
export function productText(info: AppInfo, key: string): string {
  const value = productValue(info, key);
  return typeof value === 'string' ? value : '';
}

/** The extra app info is written only when the top level of appInfo holds one. */
export function extraInfoText(info: AppInfo): string | undefined {
  return isEmpty(info.extraInfo) ? undefined : JSON.stringify(info.extraInfo);
}
