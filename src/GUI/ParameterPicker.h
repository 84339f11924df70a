#pragma once
// "Select Parameter": pick a parameter path (connection ID, "/", parameter
// ID) from the configured connections and the parameters the parameter cache
// knows of them, or type one freely. The result is the path box's text,
// whether or not it names a known parameter.
//
//   TSelectParameterPathForm form(this, engine, rule.Source, paRead);
//   form.setWindowTitle("Select Source Parameter");
//   if (Prompter().ExecDialog(form) == QDialog::Accepted) rule.Source = form.GetParameterPath();

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Parameters/ParameterInfo.h"
#endif

#include "GUI/StaticTextDelegate.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QSortFilterProxyModel>

#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QTreeView;
class TEngine;
class TParameterCache;

// The connections, one row each: display = description, static text = ID.
class TConnectionListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit TConnectionListModel(std::vector<TConnectionInfo> iConnections, QObject* iParent = nullptr);
  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  const std::vector<TConnectionInfo>& Connections() const { return fConnections; }

private:
  std::vector<TConnectionInfo> fConnections;
};

// One connection's parameters: columns "ID" and "Description" (caption, with
// the description as static text). Parameters that the access asked for
// rules out are disabled (neither enabled nor selectable).
class TParameterListModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { colID, colDescription, colCount };
  explicit TParameterListModel(TParameterAccess iAccess, QObject* iParent = nullptr);
  void SetParameters(std::vector<TParameterInfo> iParameters);
  const std::vector<TParameterInfo>& Parameters() const { return fParameters; }
  bool IsAllowed(int iRow) const;

  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;
  Qt::ItemFlags flags(const QModelIndex& iIndex) const override;

private:
  TParameterAccess fAccess;
  std::vector<TParameterInfo> fParameters;
};

// Shows the rows whose ID, caption or description contains the filter text
// (all lower-cased); sorts "ID" in natural order.
class TParameterFilterProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetFilterText(const QString& iText);

protected:
  bool filterAcceptsRow(int iSourceRow, const QModelIndex& iSourceParent) const override;
  bool lessThan(const QModelIndex& iLeft, const QModelIndex& iRight) const override;

private:
  QString fFilter;  // lower case
};

class TSelectParameterPathForm : public QDialog {
  Q_OBJECT
public:
  // iAccess paRead asks for a readable parameter, paWrite for a writable one;
  // paReadWrite allows all.
  TSelectParameterPathForm(QWidget* iParent, const TEngine& iEngine, const std::string& iParameterPath,
                           TParameterAccess iAccess);
  // The same over a given connection list and cache.
  TSelectParameterPathForm(QWidget* iParent, std::vector<TConnectionInfo> iConnections,
                           const TParameterCache& iCache, const std::string& iParameterPath,
                           TParameterAccess iAccess);
  ~TSelectParameterPathForm() override;

  // The text of the path box.
  std::string GetParameterPath() const;
  // The chosen connection's index in the list; -1 for none.
  int ConnectionIndex() const { return fConnectionIndex; }
  // The selected parameter's ID; empty when none.
  std::string SelectedParameterID() const;

  TConnectionListModel* ConnectionModel() const { return fConnectionModel; }
  TParameterListModel* ParameterModel() const { return fParameterModel; }
  TParameterFilterProxy* ParameterProxy() const { return fParameterProxy; }

  QTreeView* vstConnection;
  QLineEdit* edParameter;
  QTreeView* vstParameters;
  QLineEdit* edFilter;
  QPushButton* btnOk;
  QPushButton* btnCancel;

protected:
  void showEvent(QShowEvent* iEvent) override;

private:
  void ConnectionChanged();
  void ReloadParameters();
  // Widens the "ID" column to the longest name of the list (up to most of
  // the list's width): the names are what a user picks by.
  void FitIDColumn();
  void ParameterChanged();
  void ParameterTextChanged();
  void ParameterDoubleClicked();

  const TParameterCache& fCache;
  TParameterAccess fAccess;
  int fConnectionIndex = -1;
  bool fDontUpdate = false;
  TConnectionListModel* fConnectionModel;
  TParameterListModel* fParameterModel;
  TParameterFilterProxy* fParameterProxy;
};
