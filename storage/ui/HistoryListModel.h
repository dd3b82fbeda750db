#pragma once

#include "storage/HistoryRowSink.h"

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <array>
#include <vector>

// The rows of the allocation record query: six texts per hand-out record. Searches append
// through IHistoryRowSink; the view learns of the new rows in one step at Flush, so 5000 rows
// cost one layout instead of 5000.
class HistoryListModel : public QAbstractTableModel, public IHistoryRowSink {
    Q_OBJECT
public:
    static constexpr int kColumns = 6;
    using Row = std::array<QString, kColumns>;

    explicit HistoryListModel(QObject* parent = nullptr);

    void SetHeadings(const QStringList& headings);
    const QStringList& Headings() const { return headings_; }
    void Clear();
    // Shows the rows appended since the last Flush.
    void Flush();
    const std::vector<Row>& Rows() const { return rows_; }

    // IHistoryRowSink
    int RowCount() const override { return static_cast<int>(rows_.size()); }
    void AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo& record) override;

    // QAbstractTableModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QStringList headings_;
    std::vector<Row> rows_;
    int shown_ = 0; // rows the view knows of
};
