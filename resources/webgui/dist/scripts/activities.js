// The activity feed of the last 30 days, newest first, with the details of
// an activity on request.

import { call, listOf } from './api.js';
import { el, formatTime, replace } from './dom.js';

// The activities whose details are open, with the details last read: a
// refresh shows them at once and reads them again.
const expanded = new Map();

function drawDetails(holder, button, details) {
  holder.replaceChildren(el('ul', { class: 'details' },
    details.map((detail) => el('li', {}, detail.message, detail.subMessage ? el('span', { class: 'muted' }, ' ' + detail.subMessage) : null))));
  button.textContent = 'Hide details';
  button.setAttribute('aria-expanded', 'true');
}

async function showDetails(context, activity, holder, button) {
  try {
    const details = listOf(await call('getActivityDetails', { activityId: activity.activityId }), 'details');
    if (expanded.has(activity.activityId)) {
      expanded.set(activity.activityId, details);
      drawDetails(holder, button, details);
    }
  } catch (error) {
    expanded.delete(activity.activityId);
    context.showError(error);
  }
}

function toggleDetails(context, activity, holder, button) {
  if (expanded.has(activity.activityId)) {
    expanded.delete(activity.activityId);
    holder.replaceChildren();
    button.textContent = 'Details';
    button.setAttribute('aria-expanded', 'false');
    return;
  }
  expanded.set(activity.activityId, null);
  showDetails(context, activity, holder, button);
}

export async function renderActivities(context, token) {
  const [activitiesReply, spacesReply] = await Promise.all([call('getActivities'), call('getSpaces')]);
  const activities = listOf(activitiesReply, 'activities').slice().reverse();
  const spaceNames = new Map(listOf(spacesReply, 'spaces').map((space) => [String(space.id), String(space.name)]));
  if (!context.isCurrent(token)) {
    return;
  }
  const items = activities.map((activity) => {
    const holder = el('div');
    const button = activity.hasDetails ? el('button', { type: 'button', 'aria-expanded': 'false' }, 'Details') : null;
    if (button) {
      button.addEventListener('click', () => toggleDetails(context, activity, holder, button));
      if (expanded.has(activity.activityId)) {
        if (expanded.get(activity.activityId)) {
          drawDetails(holder, button, expanded.get(activity.activityId));
        }
        showDetails(context, activity, holder, button);
      }
    }
    return el('li', { class: 'activity' },
      el('div', { class: 'activity-head' },
        el('span', { class: 'activity-message' }, activity.message),
        el('span', { class: 'muted' }, spaceNames.get(String(activity.spaceId)) || ''),
        el('time', { class: 'muted' }, formatTime(activity.dateTime)),
        button),
      activity.subMessage ? el('div', { class: 'muted' }, activity.subMessage) : null,
      holder);
  });
  replace(context.main,
    el('h1', {}, 'Activities'),
    items.length === 0 ? el('p', { class: 'muted' }, 'No activities in the last 30 days.') : el('ul', { class: 'activities' }, items));
  context.setRefresh(() => renderActivities(context, token).catch(() => {}));
}
