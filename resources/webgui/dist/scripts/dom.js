// Small helpers that build the page. Every text goes in as a text node, never
// as HTML, so that names from the agent or other members cannot add markup.

export function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) {
      continue;
    }
    if (name.startsWith('on') && typeof value === 'function') {
      node.addEventListener(name.slice(2), value);
    } else if (name === 'dataset') {
      Object.assign(node.dataset, value);
    } else {
      node.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) {
      continue;
    }
    if (Array.isArray(child)) {
      append(node, child);
    } else if (child instanceof Node) {
      node.appendChild(child);
    } else {
      node.appendChild(document.createTextNode(String(child)));
    }
  }
}

export function replace(node, ...children) {
  node.replaceChildren();
  append(node, children);
}

const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(size) {
  let value = Number(size);
  if (!Number.isFinite(value) || value < 0) {
    return '';
  }
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? value + ' bytes' : value.toFixed(1) + ' ' + units[unit];
}

// Times come as seconds or milliseconds since the epoch or as ISO text.
export function formatTime(time) {
  if (time === undefined || time === null || time === '') {
    return '';
  }
  let date;
  if (typeof time === 'number') {
    date = new Date(time < 1e11 ? time * 1000 : time);
  } else {
    date = new Date(time);
  }
  return Number.isNaN(date.getTime()) ? String(time) : date.toLocaleString();
}

// A member as the API names one: a text, or an object with a name.
export function personName(person) {
  if (person === undefined || person === null) {
    return '';
  }
  if (typeof person !== 'object') {
    return String(person);
  }
  return person.displayName || person.name || person.username || person.email || '';
}
