// The activity feed of the last 30 days, newest first, with the details of
// an activity on request.

import { call, listOf } from './api.js';
import { el, formatTime, replace } from './dom.js';

async function toggleDetails(context, activity, holder, button) {
  if (holder.childElementCount > 0) {
    holder.replaceChildren();
    button.textContent = 'Details';
    button.setAttribute('aria-expanded', 'false');
    return;
  }
  try {
    const details = listOf(await call('getActivityDetails', { activityId: activity.activityId }), 'details');
    holder.replaceChildren(el('ul', { class: 'details' },
      details.map((detail) => el('li', {}, detail.message, detail.subMessage ? el('span', { class: 'muted' }, ' ' + detail.subMessage) : null))));
    button.textContent = 'Hide details';
    button.setAttribute('aria-expanded', 'true');
  } catch (error) {
    context.showError(error);
  }
}

export async function renderActivities(context, match, token) {
  const activities = listOf(await call('getActivities'), 'activities').slice().reverse();
  if (!context.isCurrent(token)) {
    return;
  }
  const items = activities.map((activity) => {
    const holder = el('div');
    const button = activity.hasDetails ? el('button', { type: 'button', 'aria-expanded': 'false' }, 'Details') : null;
    if (button) {
      button.addEventListener('click', () => toggleDetails(context, activity, holder, button));
    }
    return el('li', { class: 'activity' },
      el('div', { class: 'activity-head' },
        el('span', { class: 'activity-message' }, activity.message),
        el('time', { class: 'muted' }, formatTime(activity.dateTime)),
        button),
      activity.subMessage ? el('div', { class: 'muted' }, activity.subMessage) : null,
      holder);
  });
  replace(context.main,
    el('h1', {}, 'Activities'),
    items.length === 0 ? el('p', { class: 'muted' }, 'No activities in the last 30 days.') : el('ul', { class: 'activities' }, items));
  context.setRefresh(() => renderActivities(context, match, token).catch(() => {}));
}
