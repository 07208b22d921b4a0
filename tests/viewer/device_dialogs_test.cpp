// The WGPU adapter and CUDA device dialogs: captions and preselection, the
// adapter preference saved and read back, LibTorch's answer on this machine
// and a two-device runtime double driven through the dialog's buttons.
#include <gtest/gtest.h>

#include <fstream>

#include <QComboBox>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "qorv/core/env.hpp"
#include "qorv/core/network_plugin.hpp"
#ifdef QORV_HAVE_TORCH
#include "qorv/encoder/gpugrid/torch_field_network.hpp"
#endif
#include "qorv/reader/wgpu_adapter_preference.hpp"
#include "qorv/viewer/interactive/devices/device_choice.hpp"
#include "qorv/viewer/interactive/viewer.hpp"
#include "support/test_helpers.hpp"
#include "viewer/viewer_fixtures.hpp"

namespace qorv::viewer::interactive {
namespace {

using fixtures::app;
using fixtures::ScriptedUi;

// Points the saved preference at a fresh folder for one test.
struct PreferenceHome {
  // Declared first, so it is destroyed last: the destructor body puts the environment back before
  // the folder goes away.
  test::TempDir dir;
  // The member initialisers run before the constructor body, so both saved values are those from
  // before the test changes anything. An empty optional records that the variable had no value,
  // and the destructor hands it back as such.
  std::optional<std::string> saved_xdg = core::env_text("XDG_CONFIG_HOME");
  std::optional<std::string> saved_text = core::env_text("PYQORV_WGPU_ADAPTER");
  PreferenceHome() {
    core::set_env("XDG_CONFIG_HOME", dir.str());
    // Cleared so that an adapter named in the caller's environment cannot answer in place of the
    // saved file.
    core::set_env("PYQORV_WGPU_ADAPTER", std::nullopt);
  }
  ~PreferenceHome() {
    core::set_env("XDG_CONFIG_HOME", saved_xdg);
    core::set_env("PYQORV_WGPU_ADAPTER", saved_text);
  }
};

TEST(AdapterChoice, CaptionsAndPreselection) {
  const core::Json adapters = core::loads(R"([
    {"index": 0, "backend": "Vulkan", "name": "Alpha", "device_type": "DiscreteGpu"},
    {"index": 1, "backend": "Gl", "name": "Beta", "device_type": "IntegratedGpu", "preferred": true},
    {"index": 2, "name": "Gamma"}])");
  EXPECT_EQ(adapter_caption(adapters[0]), "[0] Vulkan: Alpha (DiscreteGpu)");
  EXPECT_EQ(adapter_caption(adapters[1]), "[1] Gl: Beta (IntegratedGpu) [preferred]");
  // Absent backend and device_type become empty text while the separators stay.
  EXPECT_EQ(adapter_caption(adapters[2]), "[2] : Gamma ()");
  struct Case {
    std::optional<std::int64_t> index;
    std::optional<std::string> text;
    std::size_t chosen;
  };
  // Each row gives index, text and the expected position in the list. "VULKAN" finds position 0
  // whatever the case of the letters, and ": gam" finds position 2 across the separator between an
  // empty backend and "Gamma". Text that matches nothing falls back to the preferred entry,
  // position 1.
  const std::vector<Case> cases{{std::nullopt, std::nullopt, 1},  // the preferred one
                                {2, std::nullopt, 2},
                                {7, "alpha", 1},  // an unmatched index keeps the default; text not consulted
                                {std::nullopt, "VULKAN", 0},
                                {std::nullopt, ": gam", 2},
                                {std::nullopt, "none of them", 1}};
  for (const auto& c : cases) EXPECT_EQ(initial_adapter(adapters, c.index, c.text), c.chosen);
  core::Json plain = adapters;
  plain[1].erase("preferred");
  // With no entry marked preferred, the fallback is the first one.
  EXPECT_EQ(initial_adapter(plain, std::nullopt, std::nullopt), 0u);
  // Backend and device type may be missing, but a record without an index is an error.
  EXPECT_THROW(adapter_caption(core::loads(R"({"name": "x"})")), core::Error);
}

TEST(AdapterDialog, PreferenceRoundTripsThroughApply) {
  // Must come before the viewer and any preference call, so that every read and write lands in the
  // fresh folder.
  PreferenceHome home;
  app();
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
  EXPECT_EQ(reader::get_wgpu_adapter_index(), std::nullopt);
  v.show_wgpu_adapter_dialog();
  ASSERT_TRUE(ui->messages.empty()) << ui->messages[0].text;
  auto* combo = v.last_dialog->findChild<QComboBox*>("adapter");
  ASSERT_NE(combo, nullptr);
  ASSERT_EQ(combo->count(), 1);  // this build's one adapter: the CPU engine
  EXPECT_EQ(combo->currentText().toStdString(),
            "[0] CPU: QORV CPU engine (no WGPU device in this build) (Cpu) [preferred]");
  auto* table = v.last_dialog->findChild<QTableWidget*>("devices");
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 3)->text().toStdString(), "");  // no storage-buffer limit reported
  // Cancel keeps everything.
  QTest::mouseClick(v.last_dialog->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  EXPECT_EQ(reader::get_wgpu_adapter_index(), std::nullopt);
  EXPECT_EQ(v.mode_var(), "native_cpu");
  v.show_wgpu_adapter_dialog();
  QTest::mouseClick(v.last_dialog->findChild<QPushButton*>("apply"), Qt::LeftButton);
  // Index 0 is a saved choice, distinct from the empty optional that means no preference.
  EXPECT_EQ(reader::get_wgpu_adapter_index(), 0);
  EXPECT_EQ(v.mode_var(), "native_wgpu");
  EXPECT_TRUE(ui->messages.empty());  // nothing open: no message
  EXPECT_EQ(test::read_text(reader::wgpu_adapter_preference_file()), "{\"index\":0}\n");
  // Saved and read back; a damaged file counts as no preference.
  reader::set_wgpu_adapter_index(3);
  EXPECT_EQ(reader::get_wgpu_adapter_index(), 3);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(reader::wgpu_adapter_preference_file()) << "{\"index\": \"three\"}";
  EXPECT_EQ(reader::get_wgpu_adapter_index(), std::nullopt);
  EXPECT_THROW(reader::set_wgpu_adapter_index(-1), core::ValueError);
  // The file still holds the damaged text here, so the answer "cpu" comes from the variable.
  core::set_env("PYQORV_WGPU_ADAPTER", "cpu");
  EXPECT_EQ(reader::get_wgpu_adapter(), "cpu");
}

// Its two public fields are the test's controls: current records what Apply selected, and loadable
// decides whether Apply may go ahead.
class TwoDevices final : public CudaRuntime {
 public:
  bool has_libtorch() const override { return true; }
  bool cuda_available() const override { return true; }
  std::vector<CudaDeviceRecord> devices() const override {
    // Both share one name, so only the index and the memory tell their captions apart.
    return {{0, "Card", 24.0, "8.6"}, {1, "Card", 1.5, "8.6"}};
  }
  std::int64_t current_device() const override { return current; }
  void set_current_device(std::int64_t index) override { current = index; }
  bool network_library_loadable() const override { return loadable; }
  // Starts at the second device, so a dialog that merely preselected its first row would fail.
  std::int64_t current = 1;
  bool loadable = false;
};

TEST(CudaDialog, ThisMachinesAnswerAndAChoiceOfTwo) {
  app();
  auto ui = std::make_shared<ScriptedUi>();
  QORVInteractiveViewer v(nullptr, "native_cpu", ui);
#ifdef QORV_HAVE_TORCH
  core::use_linked_network_plugin(qorv_network_plugin_entry);
#endif
  v.show_cuda_device_dialog();  // LibTorch's own answer here
  ASSERT_EQ(ui->messages.size(), 1u);
  EXPECT_EQ(ui->messages[0].title, "CUDA Device");
#ifdef QORV_HAVE_TORCH
  EXPECT_EQ(ui->messages[0].text, "LibTorch's CUDA support is not available in the running environment.");
#endif
  EXPECT_EQ(v.mode_var(), "native_cpu");

  auto two = std::make_shared<TwoDevices>();
  v.cuda_runtime = two;
  v.show_cuda_device_dialog();
  auto* combo = v.last_dialog->findChild<QComboBox*>("device");
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentText().toStdString(), "[1] Card (1.5 GB)");  // LibTorch's current device
  EXPECT_EQ(combo->itemText(0).toStdString(), "[0] Card (24.0 GB)");
  auto* table = v.last_dialog->findChild<QTableWidget*>("devices");
  EXPECT_EQ(table->item(0, 2)->text().toStdString(), "24.0 GB");
  EXPECT_EQ(table->item(1, 3)->text().toStdString(), "8.6");
  // Without the network library Apply refuses and the window stays.
  QPointer<QWidget> dialog = v.last_dialog;
  // Device 0 differs from the current 1, so a refused Apply that still switched devices would
  // show.
  combo->setCurrentIndex(0);
  QTest::mouseClick(dialog->findChild<QPushButton*>("apply"), Qt::LeftButton);
  EXPECT_EQ(ui->messages.back().kind, "error");
  EXPECT_EQ(two->current, 1);
  EXPECT_EQ(v.mode_var(), "native_cpu");
  EXPECT_TRUE(dialog->isVisible());
  // The same dialog is used again with device 0 still selected: Apply asks the runtime afresh on
  // each click.
  two->loadable = true;
  QTest::mouseClick(dialog->findChild<QPushButton*>("apply"), Qt::LeftButton);
  EXPECT_EQ(two->current, 0);
  EXPECT_EQ(v.mode_var(), "tcnn_cuda");
  // The two are this machine's answer and the refused Apply; the successful one adds none.
  EXPECT_EQ(ui->messages.size(), 2u);  // nothing open: no message
  // No event loop runs here, so a deletion posted with deleteLater has to be delivered by hand;
  // the null receiver means every object.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
}

}  // namespace
}  // namespace qorv::viewer::interactive
