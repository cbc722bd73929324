// The download speed line: the average since the installation started, not the current rate.
export function speedText(bytesReceived: number, elapsedSeconds: number): string {
  let speed = elapsedSeconds > 0 ? bytesReceived / 1024 / elapsedSeconds : 0;
  if (!Number.isFinite(speed)) speed = 0;
  let unit = 'KB/s';
  if (speed > 1000) {
    speed /= 1024;
    unit = 'MB/s';
  }
  return `${speed.toFixed(2)} ${unit}`;
}
