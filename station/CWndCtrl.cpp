/*
 * Builds the widgets of one test window. VideoArea keeps the newest decoded picture behind a mutex
 * and repaints from a 40 ms timer only when a new one has come in. StatusLineList puts status
 * lines newest first and folds repeats into the top entry. CWndCtrl lays out the picture, the list
 * and the verdict label inside two painted frames. Decoder threads reach VideoArea only through
 * FrameSink and SetLatestFrame; everything else runs on the UI thread, and clicks, double clicks
 * and list focus are passed to the owning CWndManage by window index.
 */
#include "station/CWndCtrl.h"

#include "app/ui/QtText.h"
#include "station/CWndManage.h"

#include <algorithm>
#include <cstdint>

#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

#include <chrono>

VideoArea::VideoArea(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The timer is parented to the area and checks fresh_ every 40 ms, so there are at most about
    // 25 repaints a second. Frames that arrive faster only replace latest_, and only the newest of
    // them is painted.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] {
        std::lock_guard lock(mutex_);
        if (fresh_) {
            fresh_ = false;
            update();
        }
    });
    timer->start(40);
}

// Only swaps the image and raises the flag under the lock; the repaint is left to the timer, so a
// decoder thread never touches the widget itself.
void VideoArea::SetLatestFrame(QImage frame)
{
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
    fresh_ = true;
}

void VideoArea::FrameSink(void*, const uint8_t* pixels, int width, int height, int stride, int, void* user)
{
    // Rejects a missing target or buffer, empty sizes and a stride shorter than four bytes per
    // pixel: width 640 needs a stride of at least 2560.
    if (user == nullptr || pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return;
    }
    // The player's BGRA is opaque: as RGB32 the paint is a plain scaled blit, while ARGB32 is
    // first converted to premultiplied on Qt's thread pool, with the UI thread waiting for it.
    QImage view(pixels, width, height, stride, QImage::Format_RGB32);
    // view borrows the player's buffer without owning it; copy() gives the area pixels of its own,
    // which it keeps after the sink returns.
    static_cast<VideoArea*>(user)->SetLatestFrame(view.copy());
}

bool VideoArea::HasPicture()
{
    std::lock_guard lock(mutex_);
    return !latest_.isNull();
}

// Drops both the pending and the painted picture, so the next paint fills black until a new frame
// arrives. Clearing fresh_ stops the timer from repainting for a picture that is gone.
void VideoArea::Blank()
{
    {
        std::lock_guard lock(mutex_);
        latest_ = QImage();
        fresh_ = false;
    }
    // shown_ is only used here and in paintEvent, outside the lock.
    shown_ = QImage();
    update();
}

// From here on paintEvent draws nothing. winId() creates the native window when needed, and its
// handle is returned as a pointer-sized value.
void* VideoArea::UseNativeWindow()
{
    external_ = true;
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_OpaquePaintEvent); // the player's pictures stay: nothing erases them
    setAttribute(Qt::WA_NoSystemBackground);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(winId()));
}

void VideoArea::paintEvent(QPaintEvent*)
{
    if (external_) {
        return;
    }
    {
        // Takes the newest picture under the lock and draws outside it, so a decoder thread waits
        // only for this assignment.
        std::lock_guard lock(mutex_);
        if (!latest_.isNull()) {
            shown_ = latest_;
        }
    }
    QPainter p(this);
    if (shown_.isNull()) {
        p.fillRect(rect(), Qt::black);
    } else {
        // The picture is stretched to the whole area, without keeping its aspect ratio.
        p.drawImage(rect(), shown_);
    }
}

StatusLineList::StatusLineList(QWidget* parent) : QListWidget(parent)
{
    // Steady-clock milliseconds, so the follow timing is unaffected by changes to the wall clock.
    clock = [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    // The bar's actions are the operator's (wheel, drag, arrows, page clicks); the list's own
    // scrolling does not trigger them.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] { follow_.OperatorScrolled(clock()); });
}

void StatusLineList::keyPressEvent(QKeyEvent* event)
{
    // Any key counts as scrolling and is noted before the list handles it, so arrows and Page Down
    // pause following.
    follow_.OperatorScrolled(clock());
    QListWidget::keyPressEvent(event);
}

void StatusLineList::AddLine(const std::string& line)
{
    // Sampled once, so the merge branch and the insert branch use the same decision.
    const bool reading = follow_.Reading(clock());
    // Each item keeps the raw GBK line and its count in its data roles, so the run can be rebuilt
    // from the item alone; the text shown comes from ShownStatusLine, converted from GBK.
    auto show = [](QListWidgetItem* item, const StatusEntry& entry) {
        const QString text = FromGbk(ShownStatusLine(entry));
        item->setText(text);
        item->setToolTip(text);
        item->setData(kLineRole, QByteArray::fromStdString(entry.line));
        item->setData(kCountRole, entry.count);
    };
    if (QListWidgetItem* top = item(0)) {
        // An item without these roles reads as count 0 and is never continued.
        StatusEntry entry{top->data(kLineRole).toByteArray().toStdString(), top->data(kCountRole).toInt()};
        if (entry.count > 0 && ContinueStatusRun(entry, line)) {
            show(top, entry);
            if (!reading) {
                scrollToTop();
            }
            return;
        }
    }
    // While the operator reads, the lines in view stay where they are.
    QListWidgetItem* inView = reading && verticalScrollBar()->value() > 0 ? itemAt(1, 1) : nullptr;
    // itemAt(1, 1) is the row at the top of the view before the insert; scrolling back to it after
    // the new row has pushed the rows down keeps the view still.
    auto* added = new QListWidgetItem();
    show(added, StatusEntry{line, 1});
    insertItem(0, added);
    if (inView != nullptr) {
        scrollToItem(inView, QAbstractItemView::PositionAtTop);
    } else if (!reading) {
        scrollToTop();
    }
}

CWndCtrl::CWndCtrl(int index, int row, int col, CWndManage* owner, QWidget* parent)
    : QFrame(parent), index_(index), row_(row), col_(col), owner_(owner), video_(new VideoArea(this)),
      list_(new StatusLineList(this)), verdict_(new QLabel(this))
{
    verdict_->setWordWrap(true); // a long reason wraps; the whole text is also its tooltip
    // Found by name by screen readers and test robots; numbered from 1 as the operator counts.
    const int number = index + 1;
    setObjectName(QStringLiteral("testWindow%1").arg(number));
    video_->setObjectName(QStringLiteral("testWindow%1Video").arg(number));
    list_->setObjectName(QStringLiteral("testWindow%1Status").arg(number));
    setAccessibleName(QStringLiteral(u"测试窗口%1").arg(number));
    video_->setAccessibleName(QStringLiteral(u"测试窗口%1视频").arg(number));
    list_->setAccessibleName(QStringLiteral(u"测试窗口%1状态").arg(number));
    verdict_->setObjectName(QStringLiteral("testWindow%1Verdict").arg(number));
    verdict_->setAccessibleName(QStringLiteral(u"测试窗口%1结论").arg(number));
    verdict_->hide();
    QFont font = list_->font();
    font.setPixelSize(15);
    font.setWeight(QFont::Light);
    list_->setFont(font);
    QPalette pal = list_->palette();
    pal.setColor(QPalette::Base, QColor(232, 232, 232));
    pal.setColor(QPalette::Text, QColor(255, 69, 0));
    list_->setPalette(pal);
    list_->setFrameShape(QFrame::NoFrame);
    // The children take their own input events; these filters let the frame see list focus and
    // presses on the picture.
    list_->installEventFilter(this);
    video_->installEventFilter(this);
    setAutoFillBackground(true);
}

namespace {

// The selection's frame on the window's edge, the verdict's inside it, then picture and list:
// neither frame is hidden under them.
constexpr int kSelectionPen = 3;
constexpr int kVerdictPen = 4;
// 8 pixels: the selection frame (3), the verdict frame (4) and one pixel of gap.
constexpr int kMargin = kSelectionPen + kVerdictPen + 1;

} // namespace

void CWndCtrl::LayoutInside()
{
    const QRect r = contentsRect();
    // In full view the picture fills the contents rectangle without margins, and the list is
    // hidden.
    if (fullView_) {
        video_->setGeometry(r);
        list_->hide();
        PlaceVerdict();
        return;
    }
    const QRect inner = r.adjusted(kMargin, kMargin, -kMargin, -kMargin);
    // The inner rectangle splits 60/40 with a 3-pixel gap: an inner height of 300 gives a
    // 180-pixel picture and a 117-pixel list.
    const int videoHeight = inner.height() * 6 / 10;
    video_->setGeometry(inner.left(), inner.top(), inner.width(), videoHeight);
    list_->setGeometry(inner.left(), inner.top() + videoHeight + 3, inner.width(), inner.height() - videoHeight - 3);
    list_->show();
    PlaceVerdict();
}

void CWndCtrl::PlaceVerdict()
{
    // As wide as the picture, as tall as the wrapped text needs, never taller than the picture.
    const int width = std::max(video_->width(), 1);
    verdict_->setFixedWidth(width);
    verdict_->setFixedHeight(std::min(verdict_->heightForWidth(width), std::max(video_->height(), 1)));
    verdict_->move(video_->x(), video_->y());
}

// The label's visibility is the verdict state: HasVerdict reads !isHidden, so hiding the label
// also removes the frame colour in paintEvent, and update() repaints the frame in both cases.
void CWndCtrl::SetVerdict(bool pass, const QString& line)
{
    verdictPass_ = pass;
    if (line.isEmpty()) {
        verdict_->hide();
    } else {
        verdict_->setText(line);
        verdict_->setToolTip(line);
        verdict_->setStyleSheet(pass ? QStringLiteral("QLabel{background:#1e8c1e;color:white;padding:2px;}")
                                     : QStringLiteral("QLabel{background:#c81e1e;color:white;padding:2px;}"));
        PlaceVerdict();
        verdict_->show();
        // The label shares the picture's position; raise keeps it on top.
        verdict_->raise();
    }
    update();
}

void CWndCtrl::SetSelected(bool selected)
{
    selected_ = selected;
    update();
}

void CWndCtrl::SetFullView(bool full)
{
    fullView_ = full;
    LayoutInside();
}

void CWndCtrl::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter p(this);
    p.setPen(Qt::NoPen);
    // Blue: neither verdict's colour, so a selected passing window does not look failed.
    p.setBrush(selected_ ? QColor(30, 90, 220) : QColor(236, 233, 216));
    p.drawRect(rect());
    // The second rectangle, inset by kSelectionPen, covers all but the outer ring. The children,
    // kMargin inside, cover its middle, so only two rings show.
    p.setBrush(HasVerdict() ? (verdictPass_ ? QColor(30, 140, 30) : QColor(200, 30, 30)) : QColor(236, 233, 216));
    p.drawRect(rect().adjusted(kSelectionPen, kSelectionPen, -kSelectionPen, -kSelectionPen));
}

void CWndCtrl::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    LayoutInside();
}

void CWndCtrl::mousePressEvent(QMouseEvent* event)
{
    // Selects on press, before the base handler runs; the owner ignores a repeat of the current
    // selection.
    owner_->SelectWindow(index_);
    QFrame::mousePressEvent(event);
}

void CWndCtrl::mouseDoubleClickEvent(QMouseEvent*)
{
    // Does not call the base class; the owner decides whether this enters or leaves full view.
    owner_->WindowDoubleClicked(index_);
}

bool CWndCtrl::eventFilter(QObject* watched, QEvent* event)
{
    // Focus entering the list, by click or by tab, selects the window; the event still goes on to
    // the list.
    if (watched == list_ && event->type() == QEvent::FocusIn) {
        owner_->SelectWindow(index_);
    }
    if (watched == video_ && event->type() == QEvent::MouseButtonPress) {
        owner_->SelectWindow(index_);
    }
    if (watched == video_ && event->type() == QEvent::MouseButtonDblClick) {
        owner_->WindowDoubleClicked(index_);
        // A double click on the picture is consumed here, so the area never sees it.
        return true;
    }
    return QFrame::eventFilter(watched, event);
}
