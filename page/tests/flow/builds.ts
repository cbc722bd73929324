// The page builds the flow tests run against: the real one, and two with other configuration documents.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import appInfo from '../../src/config/appInfo.json';
import appResource from '../../src/config/appResource.json';

export const pageRoot = fileURLToPath(new URL('../..', import.meta.url));
export const resultsDir = join(pageRoot, 'test-results');
const buildsDir = join(resultsDir, 'builds');

export const mirrorFeedURL = 'https://mirror.vellora.example.com/tonemill/latest-mac.yml';
export const extraInfo = { campaign: 'spring "sale"', seats: 2, tags: ['a', 'b'] };

export interface Build {
  dir: string;
  appInfo?: object;
  appResource?: object;
}

export const builds = {
  /** The page as it ships. */
  shipped: { dir: join(pageRoot, 'dist') },
  /** An unknown theme, a top-level feed URL and extra app info. */
  purple: {
    dir: join(buildsDir, 'purple'),
    appInfo: { ...appInfo, feedURL: mirrorFeedURL, extraInfo },
    appResource: { ...appResource, theme: 'purple' },
  },
  green: { dir: join(buildsDir, 'green'), appResource: { ...appResource, theme: 'green' } },
  orange: { dir: join(buildsDir, 'orange'), appResource: { ...appResource, theme: 'orange' } },
  cyan: { dir: join(buildsDir, 'cyan'), appResource: { ...appResource, theme: 'cyan' } },
} satisfies Record<string, Build>;
