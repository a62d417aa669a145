// Placeholder for the windows whose views are not part of this build yet.
import { h } from '../dom';
import { applyTheme, initialTheme } from '../theme';

export function mountUnavailable(root: HTMLElement, label: string): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-unavailable');
  root.appendChild(h('div', { class: 'unavailable', data: { label } },
    h('img', { class: 'empty-logo', attrs: { src: './logo.svg', alt: '' } }),
    h('div', { class: 'empty-title' }, '此视图暂不可用'),
    h('div', { class: 'empty-sub' }, `窗口「${label}」的界面将在后续版本中提供。`)));
}
