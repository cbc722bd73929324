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

/**
 * The JSON text of the extra app info, written only when the top level of appInfo has the key. Like any
 * product value, an empty one (null or "") gives way to the `mac` section's, and is written as it is when
 * that has none: null as "null", "" as '""'.
 */
export function extraInfoText(info: AppInfo): string | undefined {
  if (!Object.hasOwn(info, 'extraInfo') || info.extraInfo === undefined) return undefined;
  return JSON.stringify(productValue(info, 'extraInfo') ?? info.extraInfo);
}
