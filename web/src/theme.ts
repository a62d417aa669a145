// Light and dark themes follow the "settingsTheme" setting; dark until the settings are read.
export type Theme = 'light' | 'dark';

export function initialTheme(): Theme {
  return window.__QUILLMOTH_SETTINGS_THEME__ === 'light' ? 'light' : 'dark';
}

export function applyTheme(theme: string | undefined): void {
  document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
}
