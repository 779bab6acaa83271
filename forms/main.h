// SPDX-License-Identifier: GPL-3.0-or-later
// Unit main: the main window TForm1, its list of saved configurations and its commands.
#pragma once

#include <QListWidget>
#include <QListWidgetItem>
#include <QPixmap>
#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/Catalogue.h"

namespace status {
class DigestCache;
class Watch;
}  // namespace status
class QSocketNotifier;

class HelpWindow;
class IniDocument;
class TrialSwitch;
class QGroupBox;
class QLabel;
class QMenu;
class QAction;
class QToolButton;

// One list item and the configuration record it carries; the record never changes, so a check
// of what is in effect can share it from another thread.
class TConfigItem : public QListWidgetItem {
 public:
  TConfigItem(const QString& caption, std::shared_ptr<const _NetConfig> record);

  const _NetConfig& record() const { return *record_; }
  const std::shared_ptr<const _NetConfig>& sharedRecord() const { return record_; }

  // Index in ImageList1 of the marker shown: 0 for every item, 1 for the selected configuration.
  int ImageIndex() const { return imageIndex_; }
  void setImageIndex(int index, const QIcon& image);

  // Whether the configuration is in effect on the machine, shown apart from the selection
  // markers: a bold caption and the tooltip "当前配置".
  bool active() const { return active_; }
  void setActive(bool active);

  // Caption order: the collation of the list (a < A < b, Han after Latin in pinyin order).
  bool operator<(const QListWidgetItem& other) const override;

 private:
  std::shared_ptr<const _NetConfig> record_;
  int imageIndex_ = 0;
  bool active_ = false;
};

// The list view: small-icon style, sorted by caption, hot tracking with track-select, in-place
// editing of captions. It reports completed left clicks anywhere in it and double clicks.
class TListView : public QListWidget {
  Q_OBJECT
 public:
  explicit TListView(QWidget* parent);

  // The selected item, or null (the platform's ItemIndex of -1).
  TConfigItem* selectedItem() const;
  // The item under the mouse, shown underlined with the hand cursor; null when none.
  QListWidgetItem* hotItem() const;

  // Milliseconds the mouse rests on an item before track-select selects it.
  static constexpr int kHoverTime = 400;
  // Items laid out between two looks at the event queue.
  static constexpr int kLayoutBatch = 2000;
  // Items made between two looks at the event queue while the list fills (see fillLater).
  static constexpr int kFillBatch = 4000;

  // Items still to come: `makeBatch(most)` appends up to `most` of them, in list order after
  // every item there (sorting is off while it runs), and returns whether any are left. The list
  // calls it a batch per event-loop turn once it has first been painted, and for all that are
  // left before anything that places an item by its caption (an edit of a caption). A null
  // function cancels the fill.
  void fillLater(std::function<bool(int most)> makeBatch);
  // Makes every item still to come now.
  void finishFill();
  // Whether items are still to come.
  bool filling() const { return static_cast<bool>(makeBatch_); }

 signals:
  void Click();
  void DblClick();
  // The list has been painted for the first time: the window is up.
  void firstPainted();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles) override;

 private:
  void setHot(QListWidgetItem* item);
  void trackSelect();
  // Runs makeBatch_ once with sorting off; ends the fill when nothing is left.
  void fillBatch(int most);

  std::function<bool(int)> makeBatch_;
  QTimer fillTimer_;
  bool painted_ = false;

  QPersistentModelIndex hot_;
  QTimer hoverTimer_;
  bool leftPressed_ = false;
};

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window and lists the catalogue of the current directory. Throws EConvertError for
  // a catalogue key that is not a number (and whatever else reading the catalogue throws).
  explicit TForm1(QWidget* owner = nullptr);
  ~TForm1() override;

  // Adds a configuration to the list at its place in caption order, showing image 0.
  TConfigItem* addConfigItem(const QString& caption, std::unique_ptr<_NetConfig> record);

  // Items made before the window is first shown; a longer catalogue lists the rest from the
  // event loop, TListView::kFillBatch a turn, so that the window is up at once.
  static constexpr int kFirstItems = 500;

  // Controls, in the order of the window's layout.
  QGroupBox* GroupBox1;
  TListView* ListView1;
  QGroupBox* GroupBox2;
  QToolButton* SpeedButton1;
  QToolButton* SpeedButton2;
  QToolButton* SpeedButton3;
  std::array<QIcon, 2> ImageList1;
  QMenu* PopupMenu1;
  QAction* N2;
  QAction* N3;
  // 自动切换: whether the configuration may be switched to by itself on its network.
  QAction* N4;
  std::array<QPixmap, 3> ImageList2;
  QLabel* Label1;

  // The program's own help window, made when the desktop could not open the help page.
  HelpWindow* helpWindow = nullptr;

  // The catalogue file; the capture dialog files new configurations through it.
  std::unique_ptr<TIniFile> IniFile;

  // Handlers.
  void FormDestroy();
  void ListView1Click();
  void ListView1DblClick();
  void PopupMenu1Popup();
  void N2Click();
  void N3Click();
  void N4Click();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void SpeedButton3Click();

  // The seconds a switch made from a remote session waits for "OK" before the configuration in
  // place before comes back.
  int trialSeconds;

  // How a switch tells its result: in boxes (a double click in the window), or as desktop
  // notifications (a pick from the panel icon's menu; boxes where no notification server runs).
  enum class Report { Boxes, Notifications };

  // Asks whether to switch to `record`, and switches as a double click does (on trial in a
  // remote session); nothing while busy.
  void switchTo(_NetConfig record, Report report);

  // The configurations in effect as the latest check found them, and when none is, what differs
  // from the one that was last in effect (one line; empty when unknown).
  const QList<int>& activeNumbers() const { return activeNumbers_; }
  const QString& difference() const { return difference_; }

  // Lists the catalogue again when another process has changed it since it was listed, and
  // checks what is in effect; the selection stays with its configuration. False when nothing
  // had changed.
  bool refreshCatalogue();

  // How long ago the user last switched (a very long time when never).
  std::chrono::steady_clock::duration sinceManualSwitch() const {
    return lastManualSwitch_ ? std::chrono::steady_clock::now() - *lastManualSwitch_
                             : std::chrono::steady_clock::duration::max();
  }

  // Ends the program once no switch or capture runs any more.
  void quitWhenDone();

  // True while a switch or a capture runs. Meanwhile the window goes on answering, but no second
  // switch or capture starts, and closing it waits for the end.
  bool busy() const { return busy_ > 0; }

  // Marks the window busy for as long as it lives; at the end of the last one, a close asked for
  // meanwhile is carried out.
  class Busy {
   public:
    explicit Busy(TForm1& form);
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    TForm1& form_;
  };

  // Something the in-effect marking depends on may have changed (the machine's interfaces, the
  // resolver file, NetworkManager's state): a check follows once a burst of such news is over.
  Q_SLOT void machineChanged();
  // How long a burst of changes is let settle before the check.
  static constexpr int kSettleMs = 250;

  // Finds out, off the window thread, which configurations are in effect, and marks them (see
  // TConfigItem::active) when it knows. Runs once the window is up (its list painted), after each
  // switch and each capture; only the latest check's result is shown.
  void checkActive();

 signals:
  // A check's result, from its thread: the numbers in effect, or known false when the network
  // shell could not tell; `difference` as difference().
  void activeFound(int check, QList<int> numbers, bool known, QString difference);
  // The in-effect marking was brought up to date.
  void activeChanged();
  // A burst of changes of the machine made by others has settled.
  void machineSettled();

 protected:
  void showEvent(QShowEvent* event) override;
  // While busy, the close waits for the switch or capture to end.
  void closeEvent(QCloseEvent* event) override;

 private:
  // The catalogue as read at start-up, in caption order; its items are made a batch at a time.
  struct Listing;
  void fillList();
  // Appends the next `most` items of the listing; false once none is left.
  bool listMore(int most);
  // The rest of a switch on trial (from a remote session): the success box counts down, and
  // unless "OK" comes in time the configuration in place before comes back.
  void finishTrial(TrialSwitch& trial, const std::string& netshMessages, Report report);
  void markActive(int check, const QList<int>& numbers, bool known, const QString& difference);
  // Shows a switch's result the way `report` says.
  void tell(Report report, const QString& text);
  // The title of the configuration being switched to, for the notifications.
  QString switching_;
  // The catalogue file's identity and times when it was listed, to see another process's change.
  std::string catalogueStamp() const;
  bool centred_ = false;
  int busy_ = 0;
  bool closeWhenDone_ = false;
  int checks_ = 0;
  std::shared_ptr<const Listing> listing_;
  // Positions in listing_ in caption order; the first `listed_` have their items, and only the
  // first `sorted_` are in order yet (the rest are sorted once the window is up).
  std::vector<uint32_t> order_;
  size_t listed_ = 0;
  size_t sorted_ = 0;
  // What the latest check found in effect, for the items made after it.
  QList<int> activeNumbers_;
  QString difference_;
  // The configuration last found in effect: what a difference is told against.
  int lastInEffect_ = -1;
  std::string listedStamp_;
  bool quitWhenDone_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastManualSwitch_;
  // Changes of the machine and of the catalogue, as they come; a burst is let settle, then the
  // list is refreshed (when the catalogue changed) and checked.
  std::unique_ptr<status::Watch> watch_;
  QSocketNotifier* watchNotifier_ = nullptr;
  QTimer settle_;
  bool catalogueChanged_ = false;
  bool machineChanged_ = false;
  // What the settled changes call for: the catalogue listed again when it changed, then a check.
  void settled();
  // Each dump is read and hashed once for as long as the window lives.
  std::shared_ptr<status::DigestCache> digests_;
};

// The main window while it exists.
extern TForm1* Form1;
