#pragma once

#include "station/StatusLines.h"

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CWndManage;

// The picture of a test window. Decoder threads hand over the newest picture; the widget
// paints it on its own timer, so the UI thread never waits for video.
class VideoArea : public QWidget {
    Q_OBJECT
public:
    explicit VideoArea(QWidget* parent);
    void SetLatestFrame(QImage frame); // any thread
    void Blank();
    bool HasPicture();

    // The player's frame sink: 32-bit BGRA pictures, on the decoder's thread; user is the area.
    static void FrameSink(void* window, const uint8_t* pixels, int width, int height, int stride, int fullFill,
                          void* user);
    // For a player without a frame sink, which draws into a native window itself: the area
    // gets one and paints nothing over it. Returns the window's handle for TQ_PLAYER_CreatePlayer.
    void* UseNativeWindow();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool external_ = false; // the player draws into the native window
    std::mutex mutex_;
    QImage latest_;
    bool fresh_ = false;
    QImage shown_;
};

// The status lines of a test window, newest first. Identical consecutive lines show as one
// (StatusLines.h); the list follows the newest line unless the operator scrolled it within the
// last few seconds; each line's whole text is its tooltip, as long lines are cut at the edge.
class StatusLineList : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kLineRole = Qt::UserRole;      // the newest line of the entry, GBK
    static constexpr int kCountRole = Qt::UserRole + 1; // how many lines the entry stands for

    explicit StatusLineList(QWidget* parent);
    void AddLine(const std::string& line); // GBK

    // Milliseconds of a steady clock; tests replace it.
    std::function<int64_t()> clock;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    StatusFollow follow_;
};

// One test window: the camera's picture above, its status lines below (newest first).
class CWndCtrl : public QFrame {
    Q_OBJECT
public:
    CWndCtrl(int index, int row, int col, CWndManage* owner, QWidget* parent);

    int Index() const { return index_; }
    int Row() const { return row_; }
    int Col() const { return col_; }
    VideoArea* Video() const { return video_; }
    StatusLineList* StatusList() const { return list_; }

    void LayoutInside();
    void SetSelected(bool selected);
    bool IsSelected() const { return selected_; }
    void SetFullView(bool full);
    bool IsFullView() const { return fullView_; }
    // The verdict's frame (green: pass, red: fail) and line over the picture; an empty line
    // takes both away.
    void SetVerdict(bool pass, const QString& line);
    QLabel* VerdictLabel() const { return verdict_; }
    bool HasVerdict() const { return !verdict_->isHidden(); }
    bool VerdictPass() const { return verdictPass_; }

    int m_player = 0; // video player of this window, 0 while it has none

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PlaceVerdict();

    int index_;
    int row_;
    int col_;
    CWndManage* owner_;
    VideoArea* video_;
    StatusLineList* list_;
    QLabel* verdict_;
    bool verdictPass_ = false;
    bool selected_ = false;
    bool fullView_ = false;
};
