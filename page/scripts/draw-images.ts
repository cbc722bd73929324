// Draws the page's pictures as SVG and rasterises them with Chromium at their exact pixel sizes:
// four carousel slides (1172 × 500, twice the slide size) and each theme's two status pictures (180 × 120).
// Run with `npm run images`; the PNG files it writes under public/ are committed.
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../tests/support/chromium';

const publicDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'public');

interface Picture {
  file: string;
  width: number;
  height: number;
  svg: string;
}

// ---- carousel slides: the left part stays quiet for the slide text laid over it ----

const sky = '#2F97FD';
const deep = '#0781FC';
const pale = '#E1F1FF';
const mist = '#F5FAFF';
const coral = '#FF8A65';
const mint = '#20CDB9';

function slideBackground(id: string): string {
  return `
  <defs>
    <linearGradient id="${id}-bg" x1="0" y1="0" x2="1" y2="0.4">
      <stop offset="0" stop-color="#FFFFFF"/>
      <stop offset="0.45" stop-color="${mist}"/>
      <stop offset="1" stop-color="#DCEEFF"/>
    </linearGradient>
    <filter id="${id}-shadow" x="-20%" y="-20%" width="140%" height="150%">
      <feDropShadow dx="0" dy="10" stdDeviation="14" flood-color="#0B4A8F" flood-opacity="0.16"/>
    </filter>
  </defs>
  <rect width="1172" height="500" fill="url(#${id}-bg)"/>
  <circle cx="1080" cy="60" r="190" fill="${pale}" opacity="0.7"/>
  <circle cx="640" cy="470" r="120" fill="${pale}" opacity="0.55"/>
  <g fill="${sky}" opacity="0.18">
    ${Array.from({ length: 5 }, (_, row) =>
      Array.from({ length: 6 }, (_, col) => `<circle cx="${600 + col * 22}" cy="${52 + row * 22}" r="3"/>`).join(''),
    ).join('')}
  </g>`;
}

function waveform(x: number, y: number, width: number, bars: number, height: number, colour: string): string {
  const step = width / bars;
  return Array.from({ length: bars }, (_, i) => {
    const h = Math.max(6, Math.abs(Math.sin(i * 0.55) * Math.cos(i * 0.21)) * height + ((i * 37) % 11));
    return `<rect x="${(x + i * step).toFixed(1)}" y="${(y - h / 2).toFixed(1)}" width="${(step * 0.55).toFixed(1)}" height="${h.toFixed(1)}" rx="${(step * 0.27).toFixed(1)}" fill="${colour}"/>`;
  }).join('');
}

function note(x: number, y: number, scale: number, colour: string): string {
  return `<g transform="translate(${x} ${y}) scale(${scale})" fill="${colour}">
    <path d="M22 0 L52 -8 L52 34 A12 10 0 1 1 46 26 L46 4 L28 9 L28 42 A12 10 0 1 1 22 34 Z"/>
  </g>`;
}

const slides: Picture[] = [
  {
    // Converting one recording into many formats.
    file: 'swiper/slide00.png',
    width: 1172,
    height: 500,
    svg: `${slideBackground('s0')}
    <g filter="url(#s0-shadow)">
      <rect x="610" y="150" width="250" height="200" rx="26" fill="#FFFFFF"/>
    </g>
    ${waveform(636, 250, 200, 18, 110, deep)}
    <path d="M880 250 h70" stroke="${sky}" stroke-width="10" stroke-linecap="round"/>
    <path d="M935 226 l26 24 l-26 24" fill="none" stroke="${sky}" stroke-width="10" stroke-linecap="round" stroke-linejoin="round"/>
    <g filter="url(#s0-shadow)">
      <rect x="985" y="110" width="120" height="70" rx="18" fill="${deep}"/>
      <rect x="985" y="215" width="120" height="70" rx="18" fill="${mint}"/>
      <rect x="985" y="320" width="120" height="70" rx="18" fill="${coral}"/>
    </g>
    ${note(1012, 132, 0.55, '#FFFFFF')}${note(1012, 237, 0.55, '#FFFFFF')}${note(1012, 342, 0.55, '#FFFFFF')}
    <g fill="#FFFFFF" opacity="0.85">
      <rect x="1060" y="135" width="30" height="8" rx="4"/><rect x="1060" y="152" width="20" height="8" rx="4"/>
      <rect x="1060" y="240" width="30" height="8" rx="4"/><rect x="1060" y="257" width="20" height="8" rx="4"/>
      <rect x="1060" y="345" width="30" height="8" rx="4"/><rect x="1060" y="362" width="20" height="8" rx="4"/>
    </g>`,
  },
  {
    // A whole album going through at once.
    file: 'swiper/slide01.png',
    width: 1172,
    height: 500,
    svg: `${slideBackground('s1')}
    ${[0, 1, 2, 3]
      .map((i) => {
        const x = 640 + i * 62;
        const y = 120 + i * 26;
        const colours = [coral, mint, sky, deep];
        return `<g filter="url(#s1-shadow)">
          <circle cx="${x + 150}" cy="${y + 100}" r="88" fill="#1B2B3F"/>
          <circle cx="${x + 150}" cy="${y + 100}" r="64" fill="none" stroke="#3A4D66" stroke-width="2"/>
          <circle cx="${x + 150}" cy="${y + 100}" r="22" fill="${colours[i]}"/>
          <rect x="${x}" y="${y}" width="200" height="200" rx="18" fill="${colours[i]}"/>
          ${note(x + 64, y + 60, 1.1, '#FFFFFF')}
        </g>`;
      })
      .join('')}
    <g transform="translate(1045 400)">
      <circle r="44" fill="#FFFFFF" filter="url(#s1-shadow)"/>
      <circle r="30" fill="none" stroke="${pale}" stroke-width="9"/>
      <path d="M0 -30 A30 30 0 1 1 -28.5 9.3" fill="none" stroke="${deep}" stroke-width="9" stroke-linecap="round"/>
    </g>`,
  },
  {
    // Every detail of the sound kept: a waveform under a magnifying lens.
    file: 'swiper/slide02.png',
    width: 1172,
    height: 500,
    svg: `${slideBackground('s2')}
    <defs>
      <clipPath id="s2-lens"><circle cx="930" cy="230" r="112"/></clipPath>
    </defs>
    <g filter="url(#s2-shadow)">
      <rect x="590" y="150" width="540" height="170" rx="28" fill="#FFFFFF"/>
    </g>
    ${waveform(615, 235, 495, 40, 120, '#9CCBFF')}
    <g clip-path="url(#s2-lens)">
      <rect x="800" y="100" width="260" height="260" fill="#FFFFFF"/>
      <path d="M800 232 C830 120, 860 120, 890 232 S950 344, 980 232 S1040 120, 1070 232" fill="none" stroke="${deep}" stroke-width="12" stroke-linecap="round"/>
      <path d="M800 232 C830 170, 860 170, 890 232 S950 294, 980 232 S1040 170, 1070 232" fill="none" stroke="${mint}" stroke-width="6" stroke-linecap="round" opacity="0.8"/>
    </g>
    <circle cx="930" cy="230" r="112" fill="none" stroke="#1B2B3F" stroke-width="16"/>
    <path d="M1010 312 L1080 382" stroke="#1B2B3F" stroke-width="30" stroke-linecap="round"/>
    <path d="M1016 318 L1040 342" stroke="#3A4D66" stroke-width="30" stroke-linecap="round"/>
    <path d="M862 160 A96 96 0 0 1 920 136" fill="none" stroke="#FFFFFF" stroke-width="10" stroke-linecap="round" opacity="0.9"/>`,
  },
  {
    // Fast and private, on the user's own computer.
    file: 'swiper/slide03.png',
    width: 1172,
    height: 500,
    svg: `${slideBackground('s3')}
    <g filter="url(#s3-shadow)">
      <rect x="640" y="110" width="400" height="260" rx="22" fill="#1B2B3F"/>
      <rect x="580" y="370" width="520" height="30" rx="15" fill="#C9D6E6"/>
    </g>
    <rect x="662" y="132" width="356" height="216" rx="10" fill="#FFFFFF"/>
    ${waveform(690, 240, 180, 14, 90, '#9CCBFF')}
    <rect x="680" y="312" width="300" height="12" rx="6" fill="${pale}"/>
    <rect x="680" y="312" width="230" height="12" rx="6" fill="${deep}"/>
    <path d="M800 380 h80" stroke="#AFC0D4" stroke-width="6" stroke-linecap="round"/>
    <g filter="url(#s3-shadow)">
      <path d="M960 160 L1030 186 L1030 240 C1030 286, 1000 312, 960 330 C920 312, 890 286, 890 240 L890 186 Z" fill="${mint}"/>
    </g>
    <path d="M930 244 l22 22 l40 -44" fill="none" stroke="#FFFFFF" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>
    <g filter="url(#s3-shadow)">
      <circle cx="1080" cy="120" r="44" fill="${coral}"/>
    </g>
    <path d="M1086 92 L1064 126 H1082 L1074 150 L1098 112 H1080 Z" fill="#FFFFFF" stroke="#FFFFFF" stroke-width="3" stroke-linejoin="round"/>`,
  },
];

// ---- status pictures, one pair per theme, in the theme's own colours ----

const themeColours = {
  blue: { main: '#0781FC', light: '#E1F1FF', dark: '#052D62' },
  green: { main: '#0BC86C', light: '#CFE7DB', dark: '#1F382B' },
  orange: { main: '#FD8200', light: '#FFEFDE', dark: '#3D3024' },
  cyan: { main: '#20CDB9', light: '#B8F9F1', dark: '#1F382B' },
};

function cloud(light: string, dark: string): string {
  return `
  <ellipse cx="90" cy="108" rx="56" ry="6" fill="${dark}" opacity="0.08"/>
  <path d="M50 94 H124 A24 24 0 0 0 128 46 A32 32 0 0 0 67 40 A26 26 0 0 0 50 94 Z" fill="${light}"/>
  <path d="M50 94 H124 A24 24 0 0 0 128 46 A32 32 0 0 0 67 40 A26 26 0 0 0 50 94 Z" fill="none" stroke="${dark}" stroke-opacity="0.12" stroke-width="2"/>`;
}

function statusPictures(): Picture[] {
  return Object.entries(themeColours).flatMap(([theme, { main, light, dark }]) => [
    {
      file: `${theme}/error.png`,
      width: 180,
      height: 120,
      svg: `${cloud(light, dark)}
      <path d="M88 50 V70" stroke="${main}" stroke-width="7" stroke-linecap="round"/>
      <path d="M76 64 L88 76 L100 64" fill="none" stroke="${main}" stroke-width="7" stroke-linecap="round" stroke-linejoin="round"/>
      <path d="M70 86 H80 M96 86 H106" stroke="${main}" stroke-width="5" stroke-linecap="round" opacity="0.6"/>
      <circle cx="130" cy="84" r="19" fill="#F5584F" stroke="#FFFFFF" stroke-width="3"/>
      <rect x="127.5" y="72" width="5" height="15" rx="2.5" fill="#FFFFFF"/>
      <circle cx="130" cy="93" r="2.8" fill="#FFFFFF"/>`,
    },
    {
      file: `${theme}/succeed.png`,
      width: 180,
      height: 120,
      svg: `${cloud(light, dark)}
      ${note(66, 46, 0.72, main)}
      <circle cx="130" cy="84" r="19" fill="${main}" stroke="#FFFFFF" stroke-width="3"/>
      <path d="M121 84 L127.5 90.5 L139.5 78.5" fill="none" stroke="#FFFFFF" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round"/>`,
    },
  ]);
}

async function main(): Promise<void> {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ deviceScaleFactor: 1 });
    for (const picture of [...slides, ...statusPictures()]) {
      const { width, height } = picture;
      await page.setViewportSize({ width, height });
      await page.setContent(
        `<!doctype html><html><body style="margin:0;background:transparent">` +
          `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" style="display:block">${picture.svg}</svg>` +
          `</body></html>`,
      );
      const path = join(publicDir, picture.file);
      mkdirSync(dirname(path), { recursive: true });
      await page.screenshot({ path, omitBackground: true, clip: { x: 0, y: 0, width, height } });
      console.log(`drew ${picture.file} (${width} × ${height})`);
    }
  } finally {
    await browser.close();
  }
}

await main();
