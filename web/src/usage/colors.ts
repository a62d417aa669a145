// One colour per usage source, shared by the day chart and the share image.
const SOURCE_COLORS: Record<string, string> = {
  codex: '#4c8df0',
  cursor: '#9a9aa6',
  'grok-cli': '#4fb3a9',
  'gemini-cli': '#8e6cf2',
  workbuddy: '#2fae84',
  marvis: '#e06a4f',
  'dsh-desktop': '#d69a2c',
  zcode: '#38a8c8',
  antigravity: '#c463b9',
};

export const OTHER_COLOR = '#7d7b76';

export function sourceColor(source: string): string {
  return SOURCE_COLORS[source] ?? OTHER_COLOR;
}
