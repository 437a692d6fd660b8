// The models the editor ships with. Each editor tab (a "page" for the
// launcher) can show one of its documents; every element has an integer ID
// that is unique within its document.

function rect(x, y, w, h) { return { type: 'rect', x, y, w, h }; }
function circle(cx, cy, r) { return { type: 'circle', cx, cy, r }; }

function warehouseA() {
  const elements = [
    { id: 101, kind: 'Помещение', label: 'Зона приёмки', shape: rect(20, 20, 240, 180) },
    { id: 102, kind: 'Помещение', label: 'Зона хранения', shape: rect(280, 20, 500, 300) },
    { id: 103, kind: 'Помещение', label: 'Офис', shape: rect(20, 220, 240, 120) },
    { id: 104, kind: 'Помещение', label: 'Зона отгрузки', shape: rect(20, 360, 420, 120) },
    { id: 105, kind: 'Помещение', label: 'Техническое помещение', shape: rect(460, 340, 320, 140) },
  ];
  let id = 106;
  for (const cy of [110, 240]) {
    for (const cx of [370, 470, 570, 670]) {
      elements.push({ id, kind: 'Колонна', label: `Колонна К-${id - 105}`, shape: circle(cx, cy, 12) });
      id += 1;
    }
  }
  elements.push(
    { id: 114, kind: 'Проём', label: 'Ворота 1', shape: rect(70, 472, 90, 12) },
    { id: 115, kind: 'Проём', label: 'Ворота 2', shape: rect(290, 472, 90, 12) },
    { id: 116, kind: 'Проём', label: 'Дверь офиса', shape: rect(254, 255, 12, 50) },
  );
  return { key: 'sklad-a.tolmar', title: 'Склад А', viewBox: [0, 0, 800, 500], units: 'мм', elements };
}

function warehouseB() {
  const elements = [
    { id: 201, kind: 'Помещение', label: 'Холодильная камера', shape: rect(20, 20, 300, 220) },
    { id: 202, kind: 'Помещение', label: 'Зона комплектации', shape: rect(340, 20, 440, 220) },
    { id: 203, kind: 'Помещение', label: 'Склад тары', shape: rect(20, 260, 360, 220) },
    { id: 204, kind: 'Помещение', label: 'Рампа', shape: rect(400, 260, 380, 220) },
  ];
  let id = 205;
  for (const [cx, cy] of [[460, 100], [620, 100], [460, 170], [620, 170]]) {
    elements.push({ id, kind: 'Колонна', label: `Колонна К-${id - 204}`, shape: circle(cx, cy, 12) });
    id += 1;
  }
  elements.push({ id: 209, kind: 'Проём', label: 'Ворота рампы', shape: rect(540, 472, 110, 12) });
  return { key: 'sklad-b.tolmar', title: 'Склад Б', viewBox: [0, 0, 800, 500], units: 'мм', elements };
}

// A facade is a grid of panels; some of them are glazed. IDs run row by row,
// so a person (and a test) can tell a panel's place from its number.
function facade(key, title, base, columns, rows) {
  const size = { w: 44, h: 30, gap: 6, margin: 20 };
  const elements = [];
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < columns; c++) {
      const glazed = r > 0 && r < rows - 1 && (c % 4 === 1 || c % 4 === 2);
      const floor = rows - r;
      elements.push({
        id: base + r * columns + c + 1,
        kind: glazed ? 'Окно' : 'Панель',
        label: `${glazed ? 'Окно' : 'Панель'} ${String(floor).padStart(2, '0')}-${String(c + 1).padStart(2, '0')}`,
        shape: rect(size.margin + c * (size.w + size.gap), size.margin + r * (size.h + size.gap), size.w, size.h),
      });
    }
  }
  const width = 2 * size.margin + columns * (size.w + size.gap) - size.gap;
  const height = 2 * size.margin + rows * (size.h + size.gap) - size.gap;
  return { key, title, viewBox: [0, 0, width, height], units: 'мм', elements };
}

export const PAGES = [
  { page: 'plan', title: 'Планировка', documents: [warehouseA(), warehouseB()] },
  {
    page: 'facade',
    title: 'Фасад',
    documents: [
      facade('facade-north.tolmar', 'Фасад, север', 1000, 16, 10),
      facade('facade-south.tolmar', 'Фасад, юг', 2000, 12, 8),
    ],
  },
];
