// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/Actions.h"
#include "catalogue/Status.h"
#include "catalogue/Trial.h"
#include "catalogue/Watch.h"
#include "forms/HelpWindow.h"
#include "forms/Look.h"
#include "forms/refresh.h"
#include "forms/view.h"
#include "platform/Collation.h"
#include "platform/IniDocument.h"
#include "platform/SysUtils.h"
#include "platform/ui/Application.h"
#include "platform/ui/Background.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Images.h"
#include "platform/ui/Notify.h"
#include "platform/ui/Shell.h"
#include "platform/ui/Text.h"

TForm1* Form1 = nullptr;

namespace {

// The help page of the current directory, where the program's other files live; when that
// directory has none, the page that ships with the program (share/lanvane/help beside bin/).
std::string helpPagePath() {
  const std::string local = GetCurrentDir() + "/help/lanvane.htm";
  if (access(local.c_str(), F_OK) == 0) return local;
  const std::string shipped =
      QFile::encodeName(QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                        QStringLiteral("/../share/lanvane/help/lanvane.htm")))
          .toStdString();
  return access(shipped.c_str(), F_OK) == 0 ? shipped : local;
}

// An icon that shows the same picture when its item is selected: by default the style tints
// the selected item's icon with the selection colour, and the marker would never be seen as drawn.
QIcon untinted(const QPixmap& picture) {
  QIcon icon;
  for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Selected, QIcon::Active})
    icon.addPixmap(picture, mode);
  return icon;
}

std::u16string_view utf16(const QString& text) {
  return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

// Draws the hot item's caption underlined, a caption wider than the list cut with an ellipsis,
// and the focus frame only on the selected item (the list makes its first item current when it
// gets the focus, though nothing is selected).
class HotItemDelegate : public QStyledItemDelegate {
 public:
  explicit HotItemDelegate(TListView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    const int room = view_->viewport()->width() - 2 * view_->spacing();
    if (room > 0 && size.width() > room) size.setWidth(room);
    return size;
  }

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const QListWidgetItem* hot = view_->hotItem();
    if (hot != nullptr && view_->indexFromItem(hot) == index) option->font.setUnderline(true);
    if (!(option->state & QStyle::State_Selected)) option->state &= ~QStyle::State_HasFocus;
    option->textElideMode = Qt::ElideRight;
  }

 private:
  TListView* view_;
};

// Clears the global that names an open dialog when the dialog's command ends, however it ends.
template <typename Dialog>
class OpenDialog {
 public:
  OpenDialog(Dialog*& global, QWidget* owner) : global_(global), dialog_(new Dialog(owner)) {
    global_ = dialog_.get();
  }
  ~OpenDialog() { global_ = nullptr; }
  OpenDialog(const OpenDialog&) = delete;
  OpenDialog& operator=(const OpenDialog&) = delete;
  Dialog* operator->() const { return dialog_.get(); }

 private:
  Dialog*& global_;
  std::unique_ptr<Dialog> dialog_;
};

// Whether every byte of `text` is ASCII: such a title needs no decoder.
bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

QString captionOf(std::string_view title) {
  return ascii(title) ? QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size()))
                      : fromCp936(title);
}

}  // namespace

struct TForm1::Listing {
  // One configuration as filed: views into the snapshot, and where its caption's collation key
  // lies in `keys`.
  struct Entry {
    int id;
    std::string_view fileName;
    std::string_view title;
    uint32_t keyStart;
    uint32_t keyLength;
  };
  std::shared_ptr<const IniDocument> catalogue;  // what the entries' views point into
  std::vector<Entry> entries;                    // in filed order
  std::string keys;

  // Caption order; filed order breaks ties, as a stable sort would keep them.
  bool before(uint32_t a, uint32_t b) const {
    const std::string_view all(keys);
    const int c = all.substr(entries[a].keyStart, entries[a].keyLength)
                      .compare(all.substr(entries[b].keyStart, entries[b].keyLength));
    return c != 0 ? c < 0 : a < b;
  }
  _NetConfig record(uint32_t at) const {
    const Entry& entry = entries[at];
    return {entry.id, std::string(entry.fileName), std::string(entry.title)};
  }
};

TConfigItem::TConfigItem(const QString& caption, std::shared_ptr<const _NetConfig> record)
    : QListWidgetItem(caption, nullptr, QListWidgetItem::UserType), record_(std::move(record)) {
  setFlags(flags() | Qt::ItemIsEditable);
}

void TConfigItem::setImageIndex(int index, const QIcon& image) {
  imageIndex_ = index;
  setIcon(image);
}

void TConfigItem::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  if (active) {
    QFont bold = listWidget() != nullptr ? listWidget()->font() : QFont();
    bold.setBold(true);
    setFont(bold);
  } else {
    setData(Qt::FontRole, QVariant());
  }
  setToolTip(active ? QStringLiteral("当前配置") : QString());
}

bool TConfigItem::operator<(const QListWidgetItem& other) const {
  return collation::compareCaptions(utf16(text()), utf16(other.text())) < 0;
}

TListView::TListView(QWidget* parent) : QListWidget(parent) {
  setViewMode(QListView::ListMode);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setResizeMode(QListView::Adjust);
  setIconSize(QSize(16, 16));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  setMouseTracking(true);
  setItemDelegate(new HotItemDelegate(this));
  setFrameShape(QFrame::NoFrame);
  setViewportMargins(20, 20, 20, 20);  // the list's border width, in the list's own colour
  // Captions drawn crisp, as the classic desktop draws its small Song face: antialiased, the
  // light text of a selected item thins the emboldened caption of the one in effect back to the
  // regular weight's look.
  QFont crisp = font();
  crisp.setStyleStrategy(QFont::NoAntialias);
  setFont(crisp);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, colours.color(QPalette::Base));
  // The selection shows only while the list has the focus.
  colours.setColor(QPalette::Inactive, QPalette::Highlight,
                   colours.color(QPalette::Inactive, QPalette::Base));
  colours.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   colours.color(QPalette::Inactive, QPalette::Text));
  setPalette(colours);
  setAutoFillBackground(true);
  setContextMenuPolicy(Qt::CustomContextMenu);
  // A long list is laid out a batch at a time, so the window shows its first items at once and
  // the rest follow while it answers; a short one fits in the first batch.
  setLayoutMode(QListView::Batched);
  setBatchSize(kLayoutBatch);
  hoverTimer_.setSingleShot(true);
  hoverTimer_.setInterval(kHoverTime);
  connect(&hoverTimer_, &QTimer::timeout, this, &TListView::trackSelect);
  fillTimer_.setInterval(0);
  connect(&fillTimer_, &QTimer::timeout, this, [this] { fillBatch(kFillBatch); });
}

void TListView::fillLater(std::function<bool(int)> makeBatch) {
  makeBatch_ = std::move(makeBatch);
  if (makeBatch_ && painted_) {
    fillTimer_.start();
  } else {
    fillTimer_.stop();
  }
}

void TListView::finishFill() {
  if (makeBatch_) fillBatch(INT_MAX);
}

void TListView::fillBatch(int most) {
  // Appended in order: a sorted insertion would collate each item against the list.
  const bool sorted = isSortingEnabled();
  setSortingEnabled(false);
  const bool more = makeBatch_(most);
  setSortingEnabled(sorted);
  if (!more) fillLater(nullptr);
}

bool TListView::viewportEvent(QEvent* event) {
  const bool handled = QListWidget::viewportEvent(event);
  if (event->type() == QEvent::Paint && !std::exchange(painted_, true)) {
    // The rest of the list follows the first paint, so that the window is up at once.
    if (makeBatch_) fillTimer_.start();
    emit firstPainted();
  }
  return handled;
}

void TListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                            const QList<int>& roles) {
  // A marker or a tooltip leaves the item's size as it was: the item is drawn again, and the list
  // is not laid out again. A long list is laid out in batches from its first row, so a new layout
  // after every click would drop the rows further down meanwhile, and with them the user's place.
  const auto sameSize = [](int role) {
    return role == Qt::DecorationRole || role == Qt::ToolTipRole;
  };
  if (!roles.isEmpty() && std::all_of(roles.begin(), roles.end(), sameSize)) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
  } else {
    QListWidget::dataChanged(topLeft, bottomRight, roles);
  }
}

bool TListView::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  if (!QListWidget::edit(index, trigger, event)) return false;
  // The edited caption is sorted into the list when it is committed: among every item, so the
  // items still to come are made first.
  finishFill();
  return true;
}

TConfigItem* TListView::selectedItem() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : static_cast<TConfigItem*>(selected.first());
}

QListWidgetItem* TListView::hotItem() const {
  return hot_.isValid() ? itemFromIndex(hot_) : nullptr;
}

void TListView::mousePressEvent(QMouseEvent* event) {
  leftPressed_ = event->button() == Qt::LeftButton;
  // A press on empty space leaves no item selected, as in the platform's list view.
  if (itemAt(event->position().toPoint()) == nullptr) {
    clearSelection();
    setCurrentIndex(QModelIndex());
  }
  QListWidget::mousePressEvent(event);
}

void TListView::mouseReleaseEvent(QMouseEvent* event) {
  QListWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && std::exchange(leftPressed_, false)) emit Click();
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) {
    leftPressed_ = true;
    emit DblClick();
  }
}

void TListView::mouseMoveEvent(QMouseEvent* event) {
  QListWidget::mouseMoveEvent(event);
  setHot(itemAt(event->position().toPoint()));
}

void TListView::leaveEvent(QEvent* event) {
  QListWidget::leaveEvent(event);
  setHot(nullptr);
}

void TListView::setHot(QListWidgetItem* item) {
  const QModelIndex index = item ? indexFromItem(item) : QModelIndex();
  if (index == hot_) return;
  if (hot_.isValid()) viewport()->update(visualRect(hot_));
  hot_ = index;
  if (item != nullptr) {
    viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->update(visualRect(index));
    hoverTimer_.start();
  } else {
    viewport()->unsetCursor();
    hoverTimer_.stop();
  }
}

void TListView::trackSelect() {
  if (QListWidgetItem* item = hotItem()) setCurrentItem(item);
}

TForm1::TForm1(QWidget* owner) : QWidget(owner), trialSeconds(TrialSwitch::kDefaultSeconds) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Lanvane  --  网络配置快速切换工具"));
  look::setupWindow(this, 425, 385, look::kSilver);
  setWindowIcon(images::applicationIcon());

  GroupBox1 = new QGroupBox(QStringLiteral("网络配置"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  look::captionOnFrame(GroupBox1);
  GroupBox1->setGeometry(8, 8, 409, 297);
  ListView1 = new TListView(GroupBox1);
  ListView1->setObjectName(QStringLiteral("ListView1"));
  auto* fill = new QVBoxLayout(GroupBox1);
  fill->setContentsMargins(2, 2, 2, 2);
  fill->addWidget(ListView1);

  GroupBox2 = new QGroupBox(QStringLiteral("配置操作"), this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  look::captionOnFrame(GroupBox2);
  GroupBox2->setGeometry(8, 312, 409, 65);
  SpeedButton1 = look::flatButton(GroupBox2, "SpeedButton1", QStringLiteral("获得当前配置"),
                                  QRect(120, 24, 89, 33));
  SpeedButton2 = look::flatButton(GroupBox2, "SpeedButton2", QStringLiteral("退   出"),
                                  QRect(216, 24, 89, 33));
  SpeedButton3 = look::flatButton(GroupBox2, "SpeedButton3", QStringLiteral("帮   助"),
                                  QRect(312, 24, 89, 33));

  ImageList1 = {untinted(images::configurationMarker()), untinted(images::selectedMarker())};
  // Index 0 is no entry's: it stays empty, and the entries keep their numbers.
  ImageList2 = {QPixmap(), images::viewPage(), images::wasteBin()};
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  N2 = PopupMenu1->addAction(QIcon(ImageList2[1]), QStringLiteral("查看配置"));
  N2->setObjectName(QStringLiteral("N2"));
  N3 = PopupMenu1->addAction(QIcon(ImageList2[2]), QStringLiteral("删除配置"));
  N3->setObjectName(QStringLiteral("N3"));
  N4 = PopupMenu1->addAction(QStringLiteral("自动切换"));
  N4->setObjectName(QStringLiteral("N4"));
  N4->setCheckable(true);

  Label1 = look::label(GroupBox2, "Label1", QStringLiteral("正在切换配置.."), QRect(27, 35, 84, 12),
                       true);
  Label1->hide();

  connect(ListView1, &TListView::Click, this, Guarded([this] { ListView1Click(); }));
  connect(ListView1, &TListView::DblClick, this, Guarded([this] { ListView1DblClick(); }));
  connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& where) {
    Guarded([this] { PopupMenu1Popup(); })();
    PopupMenu1->popup(ListView1->viewport()->mapToGlobal(where));
  });
  connect(N2, &QAction::triggered, this, Guarded([this] { N2Click(); }));
  connect(N3, &QAction::triggered, this, Guarded([this] { N3Click(); }));
  connect(N4, &QAction::triggered, this, Guarded([this] { N4Click(); }));
  connect(SpeedButton1, &QToolButton::clicked, this, Guarded([this] { SpeedButton1Click(); }));
  connect(SpeedButton2, &QToolButton::clicked, this, Guarded([this] { SpeedButton2Click(); }));
  connect(SpeedButton3, &QToolButton::clicked, this, Guarded([this] { SpeedButton3Click(); }));

  requireSafeWorkingDirectory();
  digests_ = std::make_shared<status::DigestCache>();
  connect(this, &TForm1::activeFound, this, &TForm1::markActive, Qt::QueuedConnection);
  // Once the window is up: the check never delays its first paint.
  connect(ListView1, &TListView::firstPainted, this,
          [this] { QTimer::singleShot(0, this, &TForm1::checkActive); });

  settle_.setSingleShot(true);
  settle_.setInterval(kSettleMs);
  connect(&settle_, &QTimer::timeout, this, &TForm1::settled);
  // The machine's interfaces, the resolver file and the catalogue, watched without polling; where
  // nothing can be watched the marking follows the program's own switches and captures only.
  try {
    watch_ = std::make_unique<status::Watch>();
    watchNotifier_ = new QSocketNotifier(watch_->fd(), QSocketNotifier::Read, this);
    connect(watchNotifier_, &QSocketNotifier::activated, this, [this] {
      const status::Watch::Changes changes = watch_->take();
      if (changes.catalogue) catalogueChanged_ = true;
      if (changes.machine) machineChanged_ = true;
      if (changes.any() && !settle_.isActive()) settle_.start();
    });
  } catch (const std::exception&) {
    watch_.reset();
  }
  // NetworkManager says when a device or connection changes state; it is asked for nothing.
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    const QString service = QStringLiteral("org.freedesktop.NetworkManager");
    const QString path = QStringLiteral("/org/freedesktop/NetworkManager");
    system.connect(service, path, service, QStringLiteral("StateChanged"), this,
                   SLOT(machineChanged()));
    system.connect(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                   QStringLiteral("PropertiesChanged"), this, SLOT(machineChanged()));
  }

  IniFile = std::make_unique<TIniFile>(CatalogueFilePath(), kCatalogueOpenPath);
  fillList();
  Form1 = this;
}

TForm1::~TForm1() {
  // A check still running reports to this window: it ends first (the dump takes moments).
  for (QThread* check : findChildren<QThread*>(Qt::FindDirectChildrenOnly)) check->wait();
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::fillList() {
  listedStamp_ = catalogueStamp();
  // Sorted on collation keys made once per caption and kept in one buffer, rather than collating
  // at every comparison; only the order is sorted, not the entries. Only the first items are
  // needed before the window is shown, so only they are sorted and made now (a partial sort
  // costs about one comparison per entry); the rest follow from the event loop (listMore).
  auto listing = std::make_shared<Listing>();
  listing->catalogue = IniFile->Snapshot();
  size_t count = 0;
  listing->catalogue->forEachKey("CONFFILELIST", [&count](std::string_view) { ++count; });
  listing->entries.reserve(count);
  listing->keys.reserve(count * 64);  // a title of some twenty characters: one allocation
  std::u16string wide;
  WalkCatalogue(*listing->catalogue, [&](const ConfigView& config) {
    const size_t start = listing->keys.size();
    if (ascii(config.title)) {
      wide.assign(config.title.begin(), config.title.end());
      collation::appendCaptionSortKey(wide, listing->keys);
    } else {
      collation::appendCaptionSortKey(utf16(fromCp936(config.title)), listing->keys);
    }
    listing->entries.push_back({config.id, config.fileName, config.title,
                                static_cast<uint32_t>(start),
                                static_cast<uint32_t>(listing->keys.size() - start)});
  });
  order_.resize(count);
  std::iota(order_.begin(), order_.end(), 0u);
  const auto before = [&listing = *listing](uint32_t a, uint32_t b) {
    return listing.before(a, b);
  };
  sorted_ = std::min(count, static_cast<size_t>(kFirstItems));
  std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                    order_.end(), before);
  listed_ = 0;
  listing_ = std::move(listing);
  ListView1->setSortingEnabled(false);
  const bool more = listMore(kFirstItems);
  ListView1->setSortingEnabled(true);
  if (more) ListView1->fillLater([this](int most) { return listMore(most); });
}

bool TForm1::listMore(int most) {
  if (listed_ == sorted_ && sorted_ < order_.size()) {
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted_), order_.end(),
              [&listing = *listing_](uint32_t a, uint32_t b) { return listing.before(a, b); });
    sorted_ = order_.size();
  }
  const size_t end = std::min(sorted_, listed_ + static_cast<size_t>(most));
  for (; listed_ < end; ++listed_) {
    const uint32_t at = order_[listed_];
    const Listing::Entry& entry = listing_->entries[at];
    auto* item = new TConfigItem(captionOf(entry.title),
                                 std::make_shared<const _NetConfig>(listing_->record(at)));
    item->setImageIndex(0, ImageList1[0]);
    ListView1->addItem(item);
    if (activeNumbers_.contains(entry.id)) item->setActive(true);
  }
  if (listed_ < order_.size()) return true;
  listing_.reset();
  order_ = {};
  listed_ = sorted_ = 0;
  return false;
}

TConfigItem* TForm1::addConfigItem(const QString& caption, std::unique_ptr<_NetConfig> record) {
  // Sorted in among every item, so the items still to come are made first.
  ListView1->finishFill();
  auto* item = new TConfigItem(caption, std::move(record));
  item->setImageIndex(0, ImageList1[0]);
  ListView1->addItem(item);
  listedStamp_ = catalogueStamp();  // our own change: nothing to list again
  return item;
}

void TForm1::FormDestroy() {
  ListView1->fillLater(nullptr);
  IniFile.reset();
  ListView1->clear();
}

TForm1::Busy::Busy(TForm1& form) : form_(form) {
  if (form_.busy_++ == 0) form_.SpeedButton1->setEnabled(false);
}

TForm1::Busy::~Busy() {
  if (--form_.busy_ > 0) return;
  form_.SpeedButton1->setEnabled(true);
  // What changed meanwhile by others is looked at now.
  if ((form_.catalogueChanged_ || form_.machineChanged_) && !form_.settle_.isActive())
    form_.settle_.start();
  if (std::exchange(form_.closeWhenDone_, false)) {
    QMetaObject::invokeMethod(&form_, &QWidget::close, Qt::QueuedConnection);
  }
  if (std::exchange(form_.quitWhenDone_, false)) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (busy()) {
    // Never abandoned half-way: the window closes once its result has been shown.
    closeWhenDone_ = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!std::exchange(centred_, true)) look::centreOnScreen(this);
}

void TForm1::checkActive() {
  // The records are shared, not copied, on the window thread: those of the items, and the entries
  // of the items still to come.
  std::vector<std::shared_ptr<const _NetConfig>> listed;
  listed.reserve(static_cast<size_t>(ListView1->count()));
  std::shared_ptr<const _NetConfig> reference;
  for (int row = 0; row < ListView1->count(); ++row) {
    listed.push_back(static_cast<const TConfigItem*>(ListView1->item(row))->sharedRecord());
    if (listed.back()->id == lastInEffect_) reference = listed.back();
  }
  std::vector<uint32_t> toCome(order_.begin() + static_cast<std::ptrdiff_t>(listed_), order_.end());
  const int check = ++checks_;
  QThread* thread = QThread::create([this, check, listed = std::move(listed), listing = listing_,
                                     toCome = std::move(toCome), digests = digests_, reference] {
    QList<int> numbers;
    bool known = false;
    QString difference;
    try {
      std::vector<_NetConfig> configs;
      configs.reserve(listed.size() + toCome.size());
      for (const auto& record : listed) configs.push_back(*record);
      for (uint32_t at : toCome) configs.push_back(listing->record(at));
      const status::CurrentConfig current(status::normaliseDump(status::freshDump(), "netsh"));
      for (const _NetConfig& config : status::configsInEffect(configs, current, *digests))
        numbers.push_back(config.id);
      known = true;
      if (numbers.isEmpty() && reference) {
        const auto saved = status::normaliseDump(ReadDump(*reference), reference->fileName);
        difference = QStringLiteral("与「") + fromCp936(reference->title) +
                     QStringLiteral("」相比：") +
                     QString::fromStdString(status::differenceLine(current, saved));
      }
    } catch (const std::exception&) {
      // Not known: no configuration is marked rather than a stale one.
    }
    emit activeFound(check, numbers, known, difference);
  });
  thread->setParent(this);
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

void TForm1::markActive(int check, const QList<int>& numbers, bool known,
                        const QString& difference) {
  if (check != checks_) return;  // a later check is on its way
  activeNumbers_ = known ? numbers : QList<int>();
  difference_ = difference;
  if (!activeNumbers_.isEmpty()) lastInEffect_ = activeNumbers_.front();
  for (int row = 0; row < ListView1->count(); ++row) {
    auto* item = static_cast<TConfigItem*>(ListView1->item(row));
    item->setActive(known && numbers.contains(item->record().id));
  }
  emit activeChanged();
}

std::string TForm1::catalogueStamp() const {
  struct stat st;
  if (::stat(kCatalogueOpenPath, &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

bool TForm1::refreshCatalogue() {
  if (catalogueStamp() == listedStamp_) return false;
  const TConfigItem* selected = ListView1->selectedItem();
  const int selectedId = selected ? selected->record().id : INT_MIN;
  ListView1->fillLater(nullptr);
  ListView1->clear();
  fillList();
  ListView1->finishFill();
  for (int row = 0; row < ListView1->count(); ++row) {
    auto* item = static_cast<TConfigItem*>(ListView1->item(row));
    if (item->record().id == selectedId) {
      ListView1->setCurrentItem(item);
      ListView1Click();
    }
  }
  checkActive();
  return true;
}

void TForm1::settled() {
  // A switch or a capture of our own is under way (it may be filing into the catalogue): it
  // checks when it ends, and the list follows then.
  if (busy()) return;
  // Listing again checks too; a catalogue that only got or lost dumps (our own capture or
  // delete) needs neither.
  const bool relisted = std::exchange(catalogueChanged_, false) && refreshCatalogue();
  if (std::exchange(machineChanged_, false)) {
    if (!relisted) checkActive();
    emit machineSettled();
  }
}

void TForm1::machineChanged() {
  machineChanged_ = true;
  // Not restarted by every change of a burst: the check comes kSettleMs after the first one, so
  // that a steady stream of changes cannot put it off.
  if (!settle_.isActive()) settle_.start();
}

void TForm1::quitWhenDone() {
  if (busy()) {
    quitWhenDone_ = true;
    return;
  }
  QCoreApplication::quit();
}

void TForm1::ListView1Click() {
  const TConfigItem* selected = ListView1->selectedItem();
  for (int row = 0; row < ListView1->count(); ++row) {
    auto* item = static_cast<TConfigItem*>(ListView1->item(row));
    const int wanted = item == selected ? 1 : 0;
    if (item->ImageIndex() != wanted) item->setImageIndex(wanted, ImageList1[wanted]);
  }
}

void TForm1::PopupMenu1Popup() {
  ListView1Click();
  const bool selected = ListView1->selectedItem() != nullptr;
  N2->setEnabled(selected);
  N3->setEnabled(selected);
  N4->setEnabled(selected);
  N4->setChecked(selected && AutoSwitchOf(*IniFile, ListView1->selectedItem()->record().id));
}

void TForm1::ListView1DblClick() {
  const TConfigItem* item = ListView1->selectedItem();
  if (item == nullptr) return;
  // A copy (switchTo takes its own): the question has no owner, so the item can be deleted while
  // it is up, and the list may be filled again while the switch runs.
  switchTo(item->record(), Report::Boxes);
}

void TForm1::tell(Report report, const QString& text) {
  if (report == Report::Boxes) {
    ShowMessage(text);
    return;
  }
  // The summary names the configuration and how the switch went; the body is the rest of the
  // box's text: the fixed words of a failure, then what the network shell said.
  const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
  const QString fixed = split < 0 ? text : text.left(split);
  if (fixed == QStringLiteral("切换成功！")) {
    Notify(translated("已切换到「%1」").arg(switching_),
           split < 0 ? QString() : text.mid(split + 2));
  } else {
    Notify(translated("切换到「%1」不成功").arg(switching_), text);
  }
}

void TForm1::switchTo(const _NetConfig record, Report report) {
  // One switch at a time: a double click while one runs asks nothing.
  if (busy()) return;
  const QString question =
      QStringLiteral("是否要将网络配置切换到 [") + fromCp936(record.title) + QStringLiteral("] ？");
  if (MessageBoxA(nullptr, question, QStringLiteral("配置切换确认"), MB_YESNO) != IDYES) return;
  // Another double click may have started a switch while the question was up.
  if (busy()) return;

  const Busy working(*this);
  switching_ = fromCp936(record.title);
  lastManualSwitch_ = std::chrono::steady_clock::now();
  Label1->setText(QStringLiteral("正在切换配置.."));
  Label1->show();
  look::paintNow(Label1);
  bool switched = false;
  std::string netshMessages;
  std::string failure;
  // Over the network being switched, a switch must not be able to lock the user out.
  std::unique_ptr<TrialSwitch> trial;
  try {
    const int seconds = trialSeconds;
    const bool remote = RemoteSession();
    // The network shell runs off the window thread: the window repaints and answers meanwhile.
    switched = WhileEventsRun([&] {
      if (!remote) return ApplyConfig(record, &netshMessages, &failure);
      trial = std::make_unique<TrialSwitch>(record, seconds, &netshMessages);
      return trial->applied();
    });
  } catch (...) {
    // A record refused before the network shell ran: the label must not go on announcing a run.
    Label1->setText(QStringLiteral("切换不成功!"));
    throw;
  }
  checkActive();
  if (switched && trial) {
    // The new configuration shows as in effect while the countdown runs.
    finishTrial(*trial, netshMessages, report);
    return;
  }
  if (switched) {
    Label1->setText(QStringLiteral("切换成功!"));
    // Warnings of a switch that went through (an absent interface, a DHCP client that will take
    // the address back) follow the fixed text, as the reason of a failed one does.
    tell(report, withDetails(QStringLiteral("切换成功！"), messageTail(netshMessages)));
    Label1->hide();
  } else {
    Label1->setText(QStringLiteral("切换不成功!"));
    // A refusal of polkit's is told in plain words, else the fixed text; the network shell's
    // lines follow.
    const std::string said = withReason(netshMessages, failure);
    tell(report, withDetails(failureHeadline(said), messageTail(said)));
  }
}

void TForm1::finishTrial(TrialSwitch& trial, const std::string& netshMessages, Report report) {
  Label1->setText(QStringLiteral("切换成功!"));
  const QString done = withDetails(QStringLiteral("切换成功！"), messageTail(netshMessages));
  const bool confirmed = CountdownMessage(
      [&](int left) {
        return done +
               QStringLiteral("\n\n请在 %1 秒内按 OK 保留这个配置，否则将恢复切换前的网络配置。")
                   .arg(left);
      },
      trial.seconds(), [&] { return trial.decidedAlready(); });
  // Putting the previous configuration back takes as long as a switch.
  const TrialVerdict verdict = WhileEventsRun([&] {
    if (confirmed) return trial.keep();
    return trial.decidedAlready() ? trial.verdict() : trial.revert();
  });
  checkActive();
  if (verdict == TrialVerdict::Kept) {
    Label1->hide();
    return;
  }
  Label1->setText(QStringLiteral("切换不成功!"));
  if (verdict == TrialVerdict::Reverted) {
    tell(report, QStringLiteral("没有及时确认，已恢复切换前的网络配置。"));
  } else {
    // The network shell says what it could not put back.
    tell(report, withDetails(failureHeadline(netshMessages), messageTail(netshMessages)));
  }
}

void TForm1::N2Click() {
  const TConfigItem* item = ListView1->selectedItem();
  if (item == nullptr) return;
  OpenDialog<TOKBottomDlg1> dialog(OKBottomDlg1, this);
  const _NetConfig& record = item->record();
  // An "&" of the title is shown as such, not taken as a shortcut mark.
  QString title = fromCp936(record.title);
  title.replace(u'&', QStringLiteral("&&"));
  dialog->GroupBox1->setTitle(dialog->GroupBox1->title() + QStringLiteral(" -- ") + title);
  dialog->LoadFromBytes(ReadDump(record));
  dialog->exec();
}

void TForm1::N3Click() {
  TConfigItem* item = ListView1->selectedItem();
  if (item == nullptr) return;
  DeleteConfig(*IniFile, item->record());
  listedStamp_ = catalogueStamp();
  delete ListView1->takeItem(ListView1->row(item));
  // The view would move the selection to the next item; the list selects nothing after a delete.
  ListView1->clearSelection();
  ListView1->setCurrentIndex(QModelIndex());
}

void TForm1::N4Click() {
  const TConfigItem* item = ListView1->selectedItem();
  if (item == nullptr) return;
  SetAutoSwitch(*IniFile, item->record().id, N4->isChecked());
  listedStamp_ = catalogueStamp();  // our own change: nothing to list again
}

void TForm1::SpeedButton1Click() {
  if (busy()) return;
  OpenDialog<TOKBottomDlg2> dialog(OKBottomDlg2, this);
  dialog->exec();
}

void TForm1::SpeedButton2Click() {
  close();
}

void TForm1::SpeedButton3Click() {
  const std::string page = helpPagePath();
  if (ShellOpen(page)) return;
  if (helpWindow == nullptr) helpWindow = new HelpWindow(this);
  helpWindow->showPage(page);
}
