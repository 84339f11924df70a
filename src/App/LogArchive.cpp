/*
 * Lists the daily log files of a folder and loads a chosen one into a log view without blocking
 * the window. Refresh rereads the folder into the string model; focusing a row leads to OpenFile,
 * which drops any running TLoader, empties the view, sets fLoading and starts a new loader and the
 * poll timer. Each tick, CollectLoad asks the loader for its result under the loader's mutex, and
 * once it is there stops the timer, shows either the error or the entries, and emits LoadFinished.
 * Resetting fLoader stops and joins the thread, so a dropped load never reaches the view.
 */
#include "App/LogArchive.h"

#include "Classes/Program/Globals.h"
#include "Classes/Storage/PersistentStorage.h"
#include "GUI/GuiShared.h"
#include "GUI/LogView.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QSplitter>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Both the tree layout and the window bounds are saved and restored under this section name.
constexpr std::string_view cSection = "LogArchive";
// How often the window looks for the loader's result.
constexpr std::chrono::milliseconds cPollInterval{20};

// A non-empty Error marks a failed load; CollectLoad then shows only the error and ignores
// Entries.
struct TLoadResult {
  std::vector<TLogEntry> Entries;
  std::string Error;  // the file could not be read
};

// Reads one day's file; lines that are no log message are skipped.
TLoadResult LoadLogFile(const std::string& iFileName, const std::stop_token& iStop)
{
  TLoadResult result;
  std::ifstream file(iFileName, std::ios::binary);
  if (!file) {
    // errno is read straight after the failed open, so the text explains why the file could not be
    // opened.
    result.Error = "Cannot open file \"" + iFileName + "\". " + std::strerror(errno);
    return result;
  }
  std::string line;
  // The stop token is checked before every line, so a dropped load ends at most one line after
  // request_stop. Its partial result is never collected, because the TLoader holding it is already
  // being destroyed.
  while (!iStop.stop_requested() && std::getline(file, line)) {
    // Drops the carriage return of CRLF line ends so that such files parse like LF files.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Any exception from parsing or from building the entry skips just this line; the lines after
    // it are still read.
    try {
      result.Entries.push_back(
          MakeLogEntry(TLogMessage::FromPersistentObject(ParsePersistentStorage(line)->AsObject())));
    } catch (...) {
      // Not a log message (a torn or foreign line).
    }
  }
  // bad() is set only by a read error, not by reaching the end of the file, so a normal end leaves
  // Error empty.
  if (file.bad()) result.Error = "Cannot read file \"" + iFileName + "\". " + std::strerror(errno);
  return result;
}

} // namespace

// One background load; destruction asks it to stop and waits for it. The
// window collects the result from the GUI thread (TakeResult), so nothing of
// the loader thread crosses over except through fLock.
class TLogArchiveForm::TLoader {
public:
  explicit TLoader(std::string iFileName)
      : fThread([this, fileName = std::move(iFileName)](std::stop_token iStop) {
          // The result is built on the heap, so handing it over under the lock is only a pointer
          // move.
          auto result = std::make_shared<TLoadResult>();
          try {
            *result = LoadLogFile(fileName, iStop);
          } catch (const std::exception& e) {
            // After an exception, entries read before it are discarded so that only the error is
            // reported.
            result->Entries.clear();
            result->Error = e.what();
          } catch (...) {
            result->Entries.clear();
            result->Error = "Unknown error";
          }
          // The only write to fResult, made under the same lock that TakeResult uses.
          const std::lock_guard lock(fLock);
          fResult = std::move(result);
        })
  {
  }
  // request_stop only asks the thread to stop. The jthread destructor, which runs first because
  // fThread is declared last, then joins, so destruction blocks until LoadLogFile sees the stop.
  ~TLoader() { fThread.request_stop(); }  // the thread member joins after this

  // The result once the file is read; null before.
  std::shared_ptr<TLoadResult> TakeResult()
  {
    const std::lock_guard lock(fLock);
    // Moving out leaves fResult null, so each result is handed over once and later calls return
    // null.
    return std::move(fResult);
  }

private:
  std::mutex fLock;
  std::shared_ptr<TLoadResult> fResult;
  std::jthread fThread;  // last: starts after, and stops before, the rest
};

// Delegates with the data folder's log subfolder; the other constructor adds the trailing slash.
TLogArchiveForm::TLogArchiveForm(QWidget* iParent) : TLogArchiveForm(iParent, GetDataFolder() + std::string(kLogFolderName))
{
}

TLogArchiveForm::TLogArchiveForm(QWidget* iParent, std::string iFolder) : QWidget(iParent, Qt::Window)
{
  fFolder = std::move(iFolder);
  // With the trailing slash, OpenFile can append a list name directly: "/data/Log" becomes
  // "/data/Log/", and an empty folder becomes "/".
  if (fFolder.empty() || fFolder.back() != '/') fFolder += '/';
  setWindowTitle(QStringLiteral("Log Archive"));
  resize(1000, 600);

  fFilesModel = new QStringListModel(this);
  vstFiles = new QListView(this);
  vstFiles->setObjectName(QStringLiteral("vstFiles"));
  vstFiles->setModel(fFilesModel);
  vstFiles->setEditTriggers(QAbstractItemView::NoEditTriggers);
  vstFiles->setSelectionMode(QAbstractItemView::SingleSelection);
  // With ActionsContextMenu, the list's context menu shows the actions added to it, which here is
  // only this one.
  auto* openFolder = new QAction(QStringLiteral("Open Folder..."), vstFiles);
  vstFiles->addAction(openFolder);
  vstFiles->setContextMenuPolicy(Qt::ActionsContextMenu);

  fLogTreeView = new TLogMessageTreeView(this);
  fLogTreeView->setObjectName(QStringLiteral("fLogTreeView"));

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->addWidget(vstFiles);
  splitter->addWidget(fLogTreeView);
  splitter->setStretchFactor(1, 1);
  splitter->setSizes({180, 820});

  edSearch = new QLineEdit(this);
  edSearch->setObjectName(QStringLiteral("edSearch"));
  edSearch->setPlaceholderText(QStringLiteral("Search..."));
  // Esc in the search box is handled in eventFilter.
  edSearch->installEventFilter(this);
  cbFilter = new QCheckBox(QStringLiteral("Filter"), this);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(edSearch, 1);
  bottom->addWidget(cbFilter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter, 1);
  layout->addLayout(bottom);

  // Started by OpenFile and stopped by CollectLoad or Refresh, so it ticks only while a load is
  // pending.
  fPollTimer = new QTimer(this);
  fPollTimer->setInterval(cPollInterval);
  connect(fPollTimer, &QTimer::timeout, this, [this] { CollectLoad(); });
  // A change of the current row opens that file. Refresh blocks these signals while it replaces
  // the list, so a new list opens nothing by itself.
  connect(vstFiles->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { FileFocused(); });
  connect(openFolder, &QAction::triggered, this, Guarded(this, [this] { ChooseFolder(); }));
  connect(edSearch, &QLineEdit::textChanged, this, [this](const QString& iText) { fLogTreeView->SetSearchTerms(iText); });
  connect(edSearch, &QLineEdit::returnPressed, this, [this] { fLogTreeView->SearchNext(); });
  connect(cbFilter, &QCheckBox::toggled, this, [this](bool iOn) { fLogTreeView->SetFilterResults(iOn); });

  try {
    RestoreTreeLayout(cSection, *fLogTreeView->header());
  } catch (const std::logic_error&) {
    // No window-state document: default layout.
  }
  fLogTreeView->FitColumns();
}

TLogArchiveForm::~TLogArchiveForm()
{
  // The loader goes first, so its thread is joined before the layout is saved and the widgets are
  // destroyed.
  fLoader.reset();
  try {
    SaveTreeLayout(cSection, *fLogTreeView->header());
    SaveFormPosition(cSection, *this);
  } catch (...) {
    // The layout is a convenience; losing it must not end the program.
  }
}

void TLogArchiveForm::showEvent(QShowEvent* iEvent)
{
  QWidget::showEvent(iEvent);
  // Bounds are restored on the first show only; later shows keep the window where the user left
  // it.
  if (fFirstShow) {
    fFirstShow = false;
    try {
      RestoreFormPosition(cSection, *this);
    } catch (const std::logic_error&) {
    }
  }
  // Every show rereads the folder and empties the log view, so days added while hidden appear, but
  // the file that was open must be chosen again.
  Refresh();
}

bool TLogArchiveForm::eventFilter(QObject* iWatched, QEvent* iEvent)
{
  // The Esc press is consumed after clearing the box, so nothing else handles it.
  if (iWatched == edSearch && iEvent->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(iEvent)->key() == Qt::Key_Escape) {
    edSearch->clear();
    return true;
  }
  return QWidget::eventFilter(iWatched, iEvent);
}

void TLogArchiveForm::SetFolder(std::string iFolder)
{
  if (iFolder.empty() || iFolder.back() != '/') iFolder += '/';
  fFolder = std::move(iFolder);
  Refresh();
}

void TLogArchiveForm::Refresh()
{
  setWindowTitle(QStringLiteral("Log Archive - ") + ToQString(fFolder));
  // Drops a running load and stops polling. LoadFinished is still emitted for it, so anyone
  // waiting for the load sees it end.
  fLoader.reset();
  fPollTimer->stop();
  if (fLoading) {
    fLoading = false;
    emit LoadFinished();
  }
  fLogTreeView->Clear();

  std::vector<std::string> names;
  std::error_code error;
  // The error_code forms do not throw: a missing or unreadable folder gives an empty list, and the
  // first error stops the walk.
  for (std::filesystem::directory_iterator it(fFolder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& path = it->path();
    // is_regular_file writes into the same error_code, so an error on one entry also ends the
    // walk.
    if (path.extension() == ".log" && it->is_regular_file(error)) names.push_back(path.filename().string());
  }
  // Newest day first: the names are dates.
  std::sort(names.begin(), names.end(), std::greater<>());
  QStringList list;
  for (const std::string& name : names) list.push_back(ToQString(name));
  // setStringList resets the current index; the blocker keeps currentChanged from reaching
  // FileFocused and opening a file.
  const QSignalBlocker block(vstFiles->selectionModel());
  fFilesModel->setStringList(list);
}

void TLogArchiveForm::FileFocused()
{
  const QModelIndex current = vstFiles->currentIndex();
  // No valid current row means no file is opened.
  if (current.isValid()) OpenFile(current.data().toString());
}

void TLogArchiveForm::OpenFile(const QString& iFileName)
{
  // Resetting joins the old thread before the new loader starts, so at most one loader thread ever
  // runs.
  fLoader.reset();  // a load still running is dropped
  fLogTreeView->Clear();
  fLoading = true;
  // The path is the folder, which always ends in "/", followed by the name shown in the list.
  fLoader = std::make_unique<TLoader>(fFolder + FromQString(iFileName));
  fPollTimer->start();
}

void TLogArchiveForm::CollectLoad()
{
  // A loader already dropped by Refresh yields null, and the tick does nothing.
  std::shared_ptr<TLoadResult> result = fLoader ? fLoader->TakeResult() : nullptr;
  if (!result) return;
  fPollTimer->stop();
  // The thread has already stored its result, so this reset joins quickly.
  fLoader.reset();
  fLoading = false;
  // On an error the entries are not shown, even those read before the error.
  if (!result->Error.empty()) Prompter().ShowError(this, ToQString(result->Error));
  else fLogTreeView->AddEntries(std::move(result->Entries));
  emit LoadFinished();
}

void TLogArchiveForm::ChooseFolder()
{
  const QString folder =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Open Log Folder"), ToQString(fFolder));
  if (!folder.isEmpty()) SetFolder(FromQString(folder));
}
