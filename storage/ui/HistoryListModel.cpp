/*
 * Holds the allocation query's rows in rows_ while a search appends them, but tells the view only
 * about the first shown_ of them until Flush announces the rest in one insert. The sink's RowCount
 * counts every stored row, while rowCount and data see only the flushed ones. Clear empties both
 * inside a single model reset.
 */
#include "storage/ui/HistoryListModel.h"

#include "app/ui/QtText.h"

HistoryListModel::HistoryListModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryListModel::SetHeadings(const QStringList& headings)
{
    headings_ = headings;
    // The change signal covers all kColumns sections even when fewer headings are given;
    // headerData passes sections past the list on to the base class.
    emit headerDataChanged(Qt::Horizontal, 0, kColumns - 1);
}

void HistoryListModel::Clear()
{
    beginResetModel();
    rows_.clear();
    shown_ = 0;
    endResetModel();
}

void HistoryListModel::Flush()
{
    const int total = static_cast<int>(rows_.size());
    if (total <= shown_) {
        return;
    }
    // The rows are already stored; the view only needs to hear of them.
    beginInsertRows(QModelIndex(), shown_, total - 1);
    shown_ = total;
    endInsertRows();
}

void HistoryListModel::AppendRow(const std::vector<std::string>& texts, const P2pHistoryInfo&)
{
    Row row;
    // Texts beyond the sixth are dropped, and missing ones leave empty cells; each text is read as
    // GBK.
    for (size_t i = 0; i < row.size() && i < texts.size(); ++i) {
        row[i] = FromGbk(texts[i]);
    }
    rows_.push_back(std::move(row));
}

int HistoryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : shown_;
}

int HistoryListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= shown_ || index.column() >= kColumns) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}

QVariant HistoryListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= headings_.size()) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    if (role == Qt::DisplayRole) {
        return headings_[section];
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}
