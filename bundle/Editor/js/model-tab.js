// One editor tab: the document open in it, the selection of each of its
// documents, and their drawing (an SVG canvas and a list of elements).
// The selection is kept in the order the person (or a plugin) made it;
// snapshots report it in that order.

const SVG = 'http://www.w3.org/2000/svg';

export class ModelTab {
  constructor(definition, root, onChange) {
    this.page = definition.page;
    this.title = definition.title;
    this.documents = definition.documents;
    this.root = root;
    this.onChange = onChange;
    this.selections = new Map(this.documents.map((d) => [d.key, []]));
    this.doc = this.documents[0];
    this.nodes = new Map(); // id -> { shape, row }
    this.cursor = null;     // the element that takes the keyboard focus in the list and the drawing
    this.mount();
    this.draw();
  }

  // --- state -------------------------------------------------------------

  get selection() { return this.selections.get(this.doc.key); }

  hasElement(id) { return this.nodes.has(id); }

  snapshot() {
    const kinds = {};
    for (const el of this.doc.elements) kinds[el.kind] = (kinds[el.kind] ?? 0) + 1;
    return {
      page: this.page,
      document: this.doc.key,
      name: this.doc.title,
      ids: [...this.selection],
      summary: {
        tab: this.title,
        document_title: this.doc.title,
        element_count: this.doc.elements.length,
        element_kinds: kinds,
        units: this.doc.units,
      },
    };
  }

  // The elements of the open document that match every filter given, in
  // the document's order: {title, units, total, elements}, at most `limit`
  // elements, each with its kind, name, bounds and area (square units).
  // The name is matched in any letter case, Cyrillic as well as Latin.
  find({ kind, text, ids, limit }) {
    const wanted = ids === undefined ? null : new Set(ids);
    const part = text === undefined ? null : text.toLowerCase();
    const matches = this.doc.elements.filter((el) => (kind === undefined || el.kind === kind)
      && (part === null || el.label.toLowerCase().includes(part))
      && (wanted === null || wanted.has(el.id)));
    return {
      title: this.doc.title,
      units: this.doc.units,
      total: matches.length,
      elements: matches.slice(0, limit).map(elementFacts),
    };
  }

  openDocument(key) {
    const doc = this.documents.find((d) => d.key === key);
    if (!doc || doc === this.doc) return;
    this.doc = doc;
    this.draw();
    this.changed();
  }

  // Replaces the selection by exactly `ids` (duplicates dropped, order kept).
  // Nothing changes unless every ID exists; the missing ones are returned.
  selectExactly(ids) {
    const missing = ids.filter((id) => !this.nodes.has(id));
    if (missing.length) return missing;
    this.setSelection([...new Set(ids)]);
    this.revealFirst();
    return [];
  }

  selectAll() { this.setSelection(this.doc.elements.map((e) => e.id)); }

  clear() { this.setSelection([]); }

  // --- drawing -------------------------------------------------------------

  mount() {
    const template = document.getElementById('model-view-template');
    this.root.append(template.content.cloneNode(true));
    this.select = this.root.querySelector('.doc-select');
    this.canvas = this.root.querySelector('.canvas');
    this.list = this.root.querySelector('.element-list');
    this.count = this.root.querySelector('.count');

    for (const d of this.documents) this.select.append(new Option(d.title, d.key));
    this.select.addEventListener('change', () => this.openDocument(this.select.value));
    this.root.querySelector('.select-all').addEventListener('click', () => this.selectAll());
    this.root.querySelector('.select-none').addEventListener('click', () => this.clear());

    this.canvas.addEventListener('click', (event) => {
      const target = event.target.closest('[data-id]');
      if (target) this.pick(Number(target.dataset.id), event);
      else if (!event.shiftKey) this.clear();
    });
    this.list.addEventListener('click', (event) => {
      const row = event.target.closest('[data-id]');
      if (row) this.pick(Number(row.dataset.id), event);
    });
    for (const [box, part] of [[this.list, 'row'], [this.canvas, 'shape']]) {
      box.addEventListener('keydown', (event) => this.key(event, part));
      box.addEventListener('focusin', (event) => {
        const target = event.target.closest('[data-id]');
        if (target) this.moveCursor(Number(target.dataset.id), null);
      });
    }
  }

  draw() {
    this.select.value = this.doc.key;
    this.canvas.setAttribute('viewBox', this.doc.viewBox.join(' '));
    this.canvas.setAttribute('aria-label', `Чертёж документа «${this.doc.title}»`);
    this.list.setAttribute('aria-label', `Элементы документа «${this.doc.title}»`);
    this.canvas.replaceChildren();
    this.list.replaceChildren();
    this.nodes.clear();

    const labels = document.createElementNS(SVG, 'g');
    labels.setAttribute('class', 'labels');
    labels.setAttribute('aria-hidden', 'true'); // the shapes carry their names
    for (const el of this.doc.elements) {
      const shape = drawShape(el);
      this.canvas.append(shape);
      if (el.kind === 'Помещение') labels.append(drawLabel(el));

      const row = document.createElement('li');
      row.dataset.id = String(el.id);
      row.setAttribute('role', 'option');
      row.tabIndex = -1;
      const id = document.createElement('span');
      id.className = 'el-id';
      id.textContent = String(el.id);
      const label = document.createElement('span');
      label.className = 'el-label';
      label.textContent = el.label;
      const kind = document.createElement('span');
      kind.className = 'el-kind';
      kind.textContent = el.kind;
      row.append(id, label, kind);
      this.list.append(row);

      this.nodes.set(el.id, { shape, row });
    }
    this.canvas.append(labels);
    this.cursor = this.doc.elements[0]?.id ?? null;
    this.paint();
  }

  paint() {
    const chosen = new Set(this.selection);
    for (const [id, { shape, row }] of this.nodes) {
      const on = chosen.has(id);
      shape.classList.toggle('selected', on);
      row.classList.toggle('selected', on);
      row.setAttribute('aria-selected', String(on));
      shape.setAttribute('aria-selected', String(on));
      // One stop for the Tab key in each of the list and the drawing.
      row.tabIndex = id === this.cursor ? 0 : -1;
      shape.setAttribute('tabindex', id === this.cursor ? '0' : '-1');
    }
    this.count.textContent = `${chosen.size} из ${this.doc.elements.length}`;
  }

  // --- interaction ---------------------------------------------------------

  pick(id, event) {
    const current = this.selection;
    if (event.shiftKey || event.ctrlKey || event.metaKey) {
      this.setSelection(current.includes(id) ? current.filter((x) => x !== id) : [...current, id]);
    } else {
      this.setSelection([id]);
    }
  }

  // Arrows, Home and End move the focus; Space or Enter selects the element,
  // with Shift or Ctrl added or taken away as a click would.
  key(event, part) {
    const target = event.target.closest('[data-id]');
    if (!target) return;
    const ids = this.doc.elements.map((e) => e.id);
    const at = ids.indexOf(Number(target.dataset.id));
    const move = {
      ArrowDown: at + 1, ArrowRight: at + 1, ArrowUp: at - 1, ArrowLeft: at - 1, Home: 0, End: ids.length - 1,
    }[event.key];
    if (move !== undefined) {
      event.preventDefault();
      this.moveCursor(ids[Math.min(Math.max(move, 0), ids.length - 1)], part);
    } else if (event.key === ' ' || event.key === 'Enter') {
      event.preventDefault();
      this.pick(ids[at], event);
    }
  }

  moveCursor(id, focusPart) {
    if (!this.nodes.has(id)) return;
    this.cursor = id;
    this.paint();
    if (focusPart) {
      const node = this.nodes.get(id)[focusPart];
      node.focus();
      if (focusPart === 'row') node.scrollIntoView({ block: 'nearest' });
    }
  }

  setSelection(ids) {
    this.selections.set(this.doc.key, ids);
    this.paint();
    this.changed();
  }

  revealFirst() {
    const first = this.selection[0];
    const node = first === undefined ? null : this.nodes.get(first);
    if (node && !this.root.hidden) node.row.scrollIntoView({ block: 'nearest' });
  }

  changed() { this.onChange?.(this); }
}

// What a search tells of an element: the box around its shape and the
// shape's own area.
function elementFacts(el) {
  const s = el.shape;
  const bounds = s.type === 'rect'
    ? { x: s.x, y: s.y, width: s.w, height: s.h }
    : { x: s.cx - s.r, y: s.cy - s.r, width: 2 * s.r, height: 2 * s.r };
  const area = s.type === 'rect' ? s.w * s.h : Math.PI * s.r * s.r;
  return { id: el.id, kind: el.kind, name: el.label, bounds, area: Math.round(area * 100) / 100 };
}

function drawShape(el) {
  const s = el.shape;
  const node = document.createElementNS(SVG, s.type);
  if (s.type === 'rect') {
    node.setAttribute('x', s.x);
    node.setAttribute('y', s.y);
    node.setAttribute('width', s.w);
    node.setAttribute('height', s.h);
    node.setAttribute('rx', 3);
  } else {
    node.setAttribute('cx', s.cx);
    node.setAttribute('cy', s.cy);
    node.setAttribute('r', s.r);
  }
  node.setAttribute('class', `el kind-${kindClass(el.kind)}`);
  node.setAttribute('role', 'option');
  node.setAttribute('aria-label', `${el.label}, ID ${el.id}`);
  node.dataset.id = String(el.id);
  const title = document.createElementNS(SVG, 'title');
  title.textContent = `${el.label} · ID ${el.id}`;
  node.append(title);
  return node;
}

function drawLabel(el) {
  const s = el.shape;
  const text = document.createElementNS(SVG, 'text');
  text.setAttribute('x', s.x + 12);
  text.setAttribute('y', s.y + 24);
  text.textContent = el.label;
  return text;
}

function kindClass(kind) {
  return { 'Помещение': 'room', 'Колонна': 'column', 'Проём': 'opening', 'Панель': 'panel', 'Окно': 'window' }[kind] ?? 'other';
}
