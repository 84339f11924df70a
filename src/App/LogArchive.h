#pragma once
// "Log Archive": the daily log files of a folder ("*.log", newest first) and
// one of them shown in a log view, with search and filter. A chosen file is
// read and parsed on a loader thread, so a large day does not stop the
// window; lines that are no log message are skipped.
//
// The main window creates one at start and keeps it hidden until wanted;
// closing it only hides it. Bounds and columns live in the section "LogArchive".

#include <QStringListModel>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;
class QListView;
class QTimer;
class TLogMessageTreeView;

class TLogArchiveForm : public QWidget {
  Q_OBJECT
public:
  // Shows the data folder's "Log" subfolder.
  explicit TLogArchiveForm(QWidget* iParent = nullptr);
  TLogArchiveForm(QWidget* iParent, std::string iFolder);
  // Stops a running load, then saves bounds and column layout.
  ~TLogArchiveForm() override;

  const std::string& Folder() const { return fFolder; }
  // Makes iFolder (a trailing "/" is added) the shown folder and refreshes.
  void SetFolder(std::string iFolder);
  // Caption, file list; the log view is emptied.
  void Refresh();
  // Loads the file (a name of the list) into the log view in the background.
  void OpenFile(const QString& iFileName);
  bool IsLoading() const { return fLoading; }

  QListView* vstFiles;
  QStringListModel* fFilesModel;
  TLogMessageTreeView* fLogTreeView;
  QLineEdit* edSearch;
  QCheckBox* cbFilter;

signals:
  // A load ended (also when it failed or was dropped by a refresh).
  void LoadFinished();

protected:
  void showEvent(QShowEvent* iEvent) override;
  // Esc in the search box empties it.
  bool eventFilter(QObject* iWatched, QEvent* iEvent) override;

private:
  class TLoader;
  void FileFocused();
  // Takes the loader's result when it is there.
  void CollectLoad();
  void ChooseFolder();

  std::string fFolder;
  bool fFirstShow = true;
  bool fLoading = false;
  QTimer* fPollTimer;
  std::unique_ptr<TLoader> fLoader;
};
