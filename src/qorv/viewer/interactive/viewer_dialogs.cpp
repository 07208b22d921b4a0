// The Option and Tools dialogs: display bands, model information, WGPU
// adapter, CUDA device and the chunk reader cache.
#include <iostream>

#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "qorv/core/byte_sizes.hpp"
#include "qorv/core/pyformat.hpp"
#include "qorv/reader/engine_binding.hpp"
#include "qorv/reader/wgpu_adapter_preference.hpp"
#include "qorv/viewer/interactive/devices/device_choice.hpp"
#include "qorv/viewer/interactive/info/model_info.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "qorv/viewer/interactive/widgets/ui_services.hpp"

namespace qorv::viewer::interactive {

namespace {

// Shared start of the dialogs in this file. Qt deletes the dialog once it closes, so no pointer to
// it or its children may be used after that. The callers open it with show(), which returns at
// once even for a modal dialog, so their button handlers run after the building function has
// returned and must capture locals by value. The title is read as UTF-8 because one caller passes
// a long dash.
QDialog* new_dialog(QWidget* parent, const char* title) {
  auto* d = new QDialog(parent);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowTitle(QString::fromUtf8(title));
  d->setModal(true);
  return d;
}

}  // namespace

// The two kinds of choice take effect at different times: a mode radio writes display_mode as soon
// as it is toggled, while the band picks are read from the combos when Apply is clicked. Nothing
// is redrawn before apply_display_settings runs.
void QORVInteractiveViewer::show_display_settings_dialog() {
  QDialog* dialog = new_dialog(root, "Display Settings");
  auto* v = new QVBoxLayout(dialog);
  v->setContentsMargins(15, 10, 15, 10);
  QFont bold("Arial", 10, QFont::Bold);
  auto* mode_label = new QLabel("Display Mode:");
  mode_label->setFont(bold);
  v->addWidget(mode_label);
  for (const char* m : {"RGB", "NDVI"}) {
    auto* radio = new QRadioButton(m);
    radio->setObjectName(m);
    // Set before the connection below is made, so showing the current mode does not run the
    // handler.
    radio->setChecked(display_mode == m);
    QObject::connect(radio, &QRadioButton::toggled, dialog, [this, m](bool on) {
      // Switching modes emits toggled twice, once for the radio going off and once for the one
      // going on; only the latter may write. m points to a string literal, so the captured pointer
      // outlives the loop.
      if (on) display_mode = m;
    });
    v->addWidget(radio);
  }
  auto* bands_label = new QLabel("RGB Bands:");
  bands_label->setFont(bold);
  v->addWidget(bands_label);
  QStringList band_values;
  // Labels count from 1 while the combo positions, which are what Apply passes on, count from 0:
  // "Band 3" yields index 2. The lower bound of 1 keeps the combos from being empty when C is 0.
  for (std::int64_t b = 1; b <= std::max<std::int64_t>(C, 1); ++b) band_values << QString("Band %1").arg(b);
  // Fixed presets, whatever bands_idx holds: green on the third band and
  // blue on the second, so an untouched Apply stores [0, 2, 1].
  const int presets[3] = {0, C >= 3 ? 2 : 0, C >= 3 ? 1 : 0};
  auto* grid = new QGridLayout;
  QComboBox* combos[3];
  const char* names[3] = {"R:", "G:", "B:"};
  for (int k = 0; k < 3; ++k) {
    // Labels take the even grid columns and combos the odd ones: R in 0 and 1, G in 2 and 3, B in
    // 4 and 5.
    grid->addWidget(new QLabel(names[k]), 0, 2 * k);
    combos[k] = new QComboBox;
    combos[k]->setObjectName(QString("band_") + "RGB"[k]);
    combos[k]->addItems(band_values);
    combos[k]->setCurrentIndex(presets[k]);
    grid->addWidget(combos[k], 0, 2 * k + 1);
  }
  v->addLayout(grid);
  auto* buttons = new QHBoxLayout;
  auto* apply = new QPushButton("Apply");
  apply->setObjectName("apply");
  auto* cancel = new QPushButton("Cancel");
  buttons->addWidget(apply);
  buttons->addWidget(cancel);
  v->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  // The copy capture takes the whole combos array, three pointers whose widgets live as long as
  // the dialog; a reference to the local array would dangle by the time of the click.
  QObject::connect(apply, &QPushButton::clicked, dialog, [=, this] {
    guarded("Error", [&] {
      apply_display_settings(combos[0]->currentIndex(), combos[1]->currentIndex(), combos[2]->currentIndex());
      // Reached only when applying did not throw, so after an error the dialog stays open with its
      // picks.
      dialog->close();
    });
  });
  dialog->show();
  last_dialog = dialog;
}

// Takes zero-based band indices. Outside RGB mode they are ignored and bands_idx keeps its earlier
// value, but the image is redrawn either way because the mode itself may have changed.
void QORVInteractiveViewer::apply_display_settings(std::int64_t r_idx, std::int64_t g_idx, std::int64_t b_idx) {
  if (display_mode == "RGB") {
    // With fewer than three bands only the red pick is stored, so readers of bands_idx must go by
    // its size. With C = 4, picking Band 4, Band 3 and Band 2 stores {3, 2, 1}; with C = 1 the
    // result is {0}.
    bands_idx = C >= 3 ? std::vector<std::int64_t>{r_idx, g_idx, b_idx} : std::vector<std::int64_t>{r_idx};
  }
  render_image_fast();
}

void QORVInteractiveViewer::show_model_info_dialog() {
  // Both are needed below: the reader supplies the metadata and the residual flag, the path goes
  // to gather_model_info as well.
  if (!loaded_path || !reader) {
    ui_->info(root, "Model Info", "No model loaded. Open a .qorv file first.");
    return;
  }
  const ModelInfo info = gather_model_info(reader->dataset_meta(), reader->has_residuals(), *loaded_path);
  QDialog* dialog = new_dialog(root, "Model Info — Accuracy Metrics");
  bool has_pre = false;
  // One band with a non-empty "_pre" record is enough to switch the whole table to the wider
  // layout and the longer title.
  for (const auto& b : info.band_rows) has_pre = has_pre || (b.contains("_pre") && !b["_pre"].empty());
  const int n = static_cast<int>(info.band_rows.size());
  // 26 is the row height set below, and growth stops at 12 rows: 5 bands give a minimum height of
  // 430, 20 bands give 612.
  dialog->setMinimumSize(has_pre ? 820 : 600, 300 + 26 * std::min(n, 12));
  auto* v = new QVBoxLayout(dialog);
  QFont label_font("Arial", 10, QFont::Bold), value_font("Consolas", 10);
  auto* summary = new QGroupBox("Summary");
  summary->setFont(label_font);
  auto* grid = new QGridLayout(summary);
  for (int i = 0; i < static_cast<int>(info.summary_rows.size()); ++i) {
    auto* l = new QLabel(QString::fromStdString(info.summary_rows[i].first + ":"));
    l->setFont(label_font);
    auto* val = new QLabel(QString::fromStdString(info.summary_rows[i].second));
    val->setFont(value_font);
    // The object name is the row's plain caption without the colon, so a value label can be looked
    // up by it.
    val->setObjectName(QString::fromStdString(info.summary_rows[i].first));
    grid->addWidget(l, i, 0);
    grid->addWidget(val, i, 1);
  }
  v->addWidget(summary);
  if (n > 0) {
    auto* frame = new QGroupBox(has_pre ? "Per-band accuracy (physical units) — value = post-residual, (parens) = "
                                          "pre-residual"
                                        : "Per-band accuracy (physical units)");
    frame->setFont(label_font);
    auto* fl = new QVBoxLayout(frame);
    auto* table = new QTableWidget(n, 6);
    table->setObjectName("metrics");
    table->setFont(value_font);
    table->setHorizontalHeaderLabels({"Band", "PSNR (dB)", "RMSE", "MAE", "Max", "N valid"});
    table->verticalHeader()->setVisible(false);
    const int wide = has_pre ? 150 : 90;
    const int widths[6] = {90, 90, wide, wide, wide, 110};
    for (int c = 0; c < 6; ++c) table->setColumnWidth(c, widths[c]);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int r = 0; r < n; ++r) {
      const core::Json& b = info.band_rows[r];
      // A string band name is taken as it is, since dump() would put quotes around it; a number
      // goes through dump(), and a record without the key shows "?". The order of the cells must
      // match the header labels above.
      const std::string cells[6] = {b.contains("band") ? (b["band"].is_string() ? b["band"].get<std::string>() : b["band"].dump()) : "?",
                                    metric_cell(b, "psnr", 2), metric_cell(b, "rmse", 4), metric_cell(b, "mae", 4),
                                    metric_cell(b, "max", 4), n_valid_text(b)};
      for (int c = 0; c < 6; ++c) {
        auto* item = new QTableWidgetItem(QString::fromStdString(cells[c]));
        item->setTextAlignment(c == 0 ? (Qt::AlignLeft | Qt::AlignVCenter) : (Qt::AlignRight | Qt::AlignVCenter));
        // The table takes ownership of the item.
        table->setItem(r, c, item);
      }
      table->setRowHeight(r, 26);
    }
    // A column is never narrower than its widest cell ("39.02 (38.50)"), and
    // the table asks for the width of all its columns.
    int total = 2 * table->frameWidth();
    // Runs after the cells are filled, because the fit is measured from their contents. With a
    // floor of 150, a column measured at 130 stays at 150, while one measured at 160 becomes 168.
    for (int c = 0; c < 6; ++c) {
      table->resizeColumnToContents(c);
      table->setColumnWidth(c, std::max(widths[c], table->columnWidth(c) + 8));
      total += table->columnWidth(c);
    }
    table->setMinimumWidth(total);
    fl->addWidget(table);
    // The stretch factor gives spare dialog height to the table rather than to the summary or the
    // notes.
    v->addWidget(frame, 1);
  }
  for (const auto& note : info.notes) {
    auto* l = new QLabel(QString::fromStdString(note));
    l->setFont(QFont("Arial", 9));
    l->setStyleSheet("color: #666;");
    l->setWordWrap(true);
    v->addWidget(l);
  }
  auto* close = new QPushButton("Close");
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  v->addWidget(close, 0, Qt::AlignHCenter);
  dialog->show();
  last_dialog = dialog;
}

namespace {

// Layout of one info_table column. The heading is a borrowed pointer, read while the table is
// built, and align holds just the horizontal part, as vertical centring is added there.
struct Column {
  const char* heading;
  int width;
  Qt::Alignment align;
};

// A read-only table of text rows whose last stretching column takes the
// spare width; `rows_high` rows tall.
QTableWidget* info_table(const std::vector<Column>& columns, const std::vector<std::vector<std::string>>& rows,
                         int stretch_column, int rows_high, bool scroll) {
  // Each row must hold at least as many cells as there are columns, since cells are read by
  // position with no size check.
  auto* table = new QTableWidget(static_cast<int>(rows.size()), static_cast<int>(columns.size()));
  table->setObjectName("devices");
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->verticalHeader()->setVisible(false);
  QStringList headings;
  for (const auto& col : columns) headings << col.heading;
  table->setHorizontalHeaderLabels(headings);
  for (int c = 0; c < static_cast<int>(columns.size()); ++c) table->setColumnWidth(c, columns[c].width);
  // For the stretching column this replaces the fixed width set just above; the other columns keep
  // theirs.
  table->horizontalHeader()->setSectionResizeMode(stretch_column, QHeaderView::Stretch);
  for (int r = 0; r < static_cast<int>(rows.size()); ++r)
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(rows[r][c]));
      item->setTextAlignment(columns[c].align | Qt::AlignVCenter);
      table->setItem(r, c, item);
    }
  const int row_h = 30;
  for (int r = 0; r < table->rowCount(); ++r) table->setRowHeight(r, row_h);
  // Room for the header, the requested rows and 4 spare pixels: four rows take 124 pixels plus the
  // header, however many rows the table really has.
  table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() + rows_high * row_h + 4);
  if (!scroll) table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return table;
}

// Apply on the right, Cancel to its left; Cancel closes the dialog.
QPushButton* apply_cancel_row(QDialog* dialog, QVBoxLayout* v) {
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancel");
  auto* apply = new QPushButton("Apply");
  apply->setObjectName("apply");
  // The stretch comes first in the row and so pushes both buttons to the right edge.
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addSpacing(6);
  buttons->addWidget(apply);
  v->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  // Cancel is already wired, but Apply is handed back unconnected, so each caller attaches its own
  // action.
  return apply;
}

// Turns a JSON field into table text. A missing or null field gives an empty cell, a string comes
// without quotes, and other values appear as JSON text, so the number 8 becomes "8".
std::string cell(const core::Json& record, const char* key) {
  if (!record.contains(key) || record[key].is_null()) return {};
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

}  // namespace

void QORVInteractiveViewer::show_wgpu_adapter_dialog() {
  core::Json adapters;
  // A failed listing is reported as an error and an empty one as a warning; in both cases the
  // method returns before a dialog is created.
  try {
    adapters = reader::list_wgpu_adapters();
  } catch (const std::exception& e) {
    ui_->error(root, "WGPU Adapter", e.what());
    return;
  }
  if (!adapters.is_array() || adapters.empty()) {
    ui_->warning(root, "WGPU Adapter", "No WGPU adapters were found.");
    return;
  }
  QDialog* dialog = new_dialog(root, "WGPU Adapter");
  last_dialog = dialog;
  dialog->resize(980, 420);
  dialog->setMinimumSize(760, 360);
  auto* v = new QVBoxLayout(dialog);
  v->setContentsMargins(12, 12, 12, 12);
  auto* note = new QLabel("Choose before opening a .qorv file. Existing WGPU devices are process-wide.");
  note->setWordWrap(true);
  v->addWidget(note);
  v->addSpacing(8);
  auto* combo = new QComboBox;
  combo->setObjectName("adapter");
  std::vector<std::vector<std::string>> rows;
  for (const auto& a : adapters) {
    // The adapter's own index travels with the entry as item data, because it need not equal the
    // entry's position in the combo. Apply reads this data back, not the position.
    combo->addItem(QString::fromStdString(adapter_caption(a)), QVariant::fromValue<qlonglong>(adapter_index(a)));
    // The cells follow the order of the headings passed to info_table below.
    rows.push_back({cell(a, "index"), cell(a, "backend"), cell(a, "device_type"),
                    cell(a, "max_storage_buffers_per_shader_stage"),
                    cell(a, "name") + (a.contains("preferred") && core::truthy(a["preferred"]) ? " [preferred]" : "")});
  }
  const auto index_pref = reader::get_wgpu_adapter_index();
  const auto text_pref = reader::get_wgpu_adapter();
  // The result is used as a combo position, which works because entries were added in the order of
  // adapters.
  combo->setCurrentIndex(static_cast<int>(initial_adapter(adapters, index_pref, text_pref)));
  v->addWidget(combo);
  v->addSpacing(10);
  const int n = static_cast<int>(adapters.size());
  // The visible height follows the adapter count between 4 and 8 rows: 2 adapters get 4 rows, 6
  // get 6, and 20 get 8 with the rest reached by scrolling.
  v->addWidget(info_table({{"Index", 70, Qt::AlignHCenter},
                           {"Backend", 130, Qt::AlignLeft},
                           {"Type", 150, Qt::AlignLeft},
                           {"Storage Buffers", 150, Qt::AlignRight},
                           {"Name", 520, Qt::AlignLeft}},
                          rows, 4, std::max(4, std::min(8, n)), true),
               1);
  v->addSpacing(10);
  QPushButton* apply = apply_cancel_row(dialog, v);
  QObject::connect(apply, &QPushButton::clicked, dialog, [=, this] {
    guarded("WGPU Adapter", [&] {
      // The preference is stored before the mode changes; if storing it throws, the mode stays as
      // it was and the dialog remains open.
      reader::set_wgpu_adapter_index(combo->currentData().toLongLong());
      set_mode_var("native_wgpu");
      if (is_loaded)
        ui_->info(root, "WGPU Adapter",
                  "Adapter preference saved. Restart the viewer to switch an already initialized WGPU device.");
      dialog->close();
    });
  });
  dialog->show();
}

void QORVInteractiveViewer::show_cuda_device_dialog() {
  // Created on first use and then kept in the viewer, so later openings and the Apply handler work
  // with the same runtime object.
  if (!cuda_runtime) cuda_runtime = libtorch_cuda_runtime();
  CudaRuntime& cuda = *cuda_runtime;
  // The checks run from the general to the specific, library, CUDA support, then devices, so the
  // user is told the first thing that is lacking. Each one returns before a dialog exists.
  if (!cuda.has_libtorch()) {
    ui_->error(root, "CUDA Device",
               "LibTorch is not installed: tcnn_cuda requires a LibTorch CUDA and tiny-cuda-nn environment installed "
               "by the user.");
    return;
  }
  if (!cuda.cuda_available()) {
    ui_->warning(root, "CUDA Device", "LibTorch's CUDA support is not available in the running environment.");
    return;
  }
  const std::vector<CudaDeviceRecord> devices = cuda.devices();
  if (devices.empty()) {
    ui_->warning(root, "CUDA Device", "No CUDA devices were found.");
    return;
  }
  QDialog* dialog = new_dialog(root, "CUDA Device");
  last_dialog = dialog;
  dialog->resize(760, 360);
  dialog->setMinimumSize(620, 300);
  auto* v = new QVBoxLayout(dialog);
  v->setContentsMargins(12, 12, 12, 12);
  auto* note = new QLabel("Choose the CUDA device used by tcnn_cuda before opening a .qorv file.");
  note->setWordWrap(true);
  v->addWidget(note);
  v->addSpacing(8);
  auto* combo = new QComboBox;
  combo->setObjectName("device");
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : devices) {
    // Unlike the adapter list, these entries carry no item data: the combo position itself serves
    // as the device number, both for the preselection and in Apply.
    combo->addItem(QString::fromStdString(cuda_caption(d)));
    rows.push_back({std::to_string(d.index), d.name, core::fixed(d.memory_gb, 1) + " GB", d.capability});
  }
  const std::int64_t current = cuda.current_device();
  // A current device outside the list leaves the combo on its first entry.
  if (current >= 0 && current < combo->count()) combo->setCurrentIndex(static_cast<int>(current));
  v->addWidget(combo);
  v->addSpacing(10);
  v->addWidget(info_table({{"Index", 70, Qt::AlignHCenter},
                           {"Name", 360, Qt::AlignLeft},
                           {"Memory", 110, Qt::AlignRight},
                           {"Compute Capability", 150, Qt::AlignHCenter}},
                          rows, 1, 8, false),
               1);
  v->addSpacing(10);
  QPushButton* apply = apply_cancel_row(dialog, v);
  QObject::connect(apply, &QPushButton::clicked, dialog, [=, this] {
    guarded("CUDA Device", [&] {
      // Tested on Apply, so the devices can be viewed without the network library. The return
      // leaves only the inner lambda and skips the close, so device and mode stay unchanged and
      // the dialog stays open.
      if (!cuda_runtime->network_library_loadable()) {
        ui_->error(root, "CUDA Device",
                   "tiny-cuda-nn is not installed in the running environment: tcnn_cuda cannot decode here.");
        return;
      }
      cuda_runtime->set_current_device(combo->currentIndex());
      set_mode_var("tcnn_cuda");
      if (is_loaded)
        ui_->info(root, "CUDA Device", "CUDA device selected. Reopen the .qorv file to use tcnn_cuda on this device.");
      dialog->close();
    });
  });
  dialog->show();
}

void QORVInteractiveViewer::show_chunk_cache_dialog() {
  std::int64_t resident = 0, bytes = 0;
  std::string pool_line;
  // Empty when no reader is open or when the reader has no cache to report; the counts shown then
  // stay 0.
  std::optional<core::Json> report = reader ? reader->chunk_reader_cache_info() : std::nullopt;
  if (report) {
    resident = report->value("entries", std::int64_t{0});
    // The typed default decides the type that is read: with a plain 0 the value would be read as
    // an int, too small for byte counts of 2 GiB and more.
    bytes = report->value("estimated_resident_bytes", std::int64_t{0});
    // The pool line is optional and is left out of the prompt when the report has no such record.
    if (report->contains("decoder_pool")) {
      const core::Json& p = (*report)["decoder_pool"];
      pool_line = fmt::format("GPU slots: {}/{}; weights: {} MiB; uploads: {}; hits: {}.", p.value("slots", 0),
                              p.value("max_slots", 0),
                              core::megabytes(p.value("resident_weight_bytes", 0.0), 1), p.value("uploads", 0),
                              p.value("hits", 0));
    }
  }
  const std::string size = bytes ? core::megabytes(static_cast<double>(bytes), 1) + " MiB" : "0 MiB";
  std::string text = "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: " +
                     std::to_string(resident) + " model(s), estimated " + size + ".\n\n";
  if (!pool_line.empty()) text += pool_line + "\n";
  text += "Lower values reduce memory use; higher values make repeated pan/zoom faster.";
  const auto value = ui_->get_int(root, "Chunk Cache", text, max_cached_chunk_readers, 1, 256);
  // No value means the prompt was dismissed, and the current limit stays in force.
  if (!value) return;
  max_cached_chunk_readers = *value;
  // The new limit is stored even with no reader open. A filled report implies a non-null reader,
  // so testing it also guards this call; without one, 0 is logged as released.
  const std::int64_t released = report ? reader->set_max_cached_readers(*value) : 0;
  std::cout << "[viewer] chunk reader LRU cache changed to " << *value << "; released " << released
            << " resident model(s)" << std::endl;
}

}  // namespace qorv::viewer::interactive
