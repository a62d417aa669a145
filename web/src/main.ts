// Entry point: one page for every window; the window label picks the view.
import './fonts.css';
import './ui-font/ui-font.css';
import './style.css';
import { windowLabel } from './bridge';
import { mountAccountConfirm } from './views/accountConfirm';
import { mountLogin } from './views/login';
import { mountPanel } from './views/panel/index';
import { mountPanelMenu } from './views/panelMenu';
import { holdSliceFaces } from './sliceFaces';
import { mountSettings } from './views/settings';
import { mountUnavailable } from './views/unavailable';
import { mountVoiceHud } from './views/voiceHud';
import { mountWorkUsage } from './views/workUsage';

function start(): void {
  const root = document.getElementById('app');
  if (!root) return;
  const label = windowLabel();
  document.body.dataset.window = label;
  switch (label) {
    case 'main': mountPanel(root); break;
    case 'settings': mountSettings(root); break;
    // Its labels are its own; a failure's text from outside puts the slices back.
    case 'panel-menu': holdSliceFaces(); mountPanelMenu(root); break;
    case 'work-usage': mountWorkUsage(root); break;
    case 'login': mountLogin(root); break;
    case 'account-confirm': mountAccountConfirm(root); break;
    case 'voice-hud': mountVoiceHud(root); break;
    default: mountUnavailable(root, label);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
