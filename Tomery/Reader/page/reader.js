// The reader page: loads the book the app serves as "book", shows it with foliate-js, and talks to the app over
// the web channel. Calls arrive as window.tomery.*; messages leave through the channel's "tomery" object.
'use strict'

let relay = null
const post = message => relay?.post(message)

let view = null
let style = null
let styledDocs = new Set()

const notice = text => {
    const element = document.getElementById('notice')
    element.textContent = text
    element.hidden = !text
}

const fetchBook = name => new Promise((resolve, reject) => {
    // fetch() can't read this scheme in this engine.
    const request = new XMLHttpRequest()
    request.open('GET', 'book')
    request.responseType = 'blob'
    request.onload = () => request.status === 200 || request.status === 0
        ? resolve(new File([request.response], name || 'book', { type: request.response.type }))
        : reject(new Error('The book could not be read.'))
    request.onerror = () => reject(new Error('The book could not be read.'))
    request.send()
})

const flatten = (items, depth = 0, out = []) => {
    for (const item of items ?? []) {
        out.push({ label: String(item.label ?? ''), href: String(item.href ?? ''), depth })
        flatten(item.subitems, depth + 1, out)
    }
    return out
}

const layout = () => {
    if (style) document.documentElement.dataset.theme = String(style.theme ?? '')
    const renderer = view?.renderer
    if (!renderer || !style) return
    renderer.setAttribute('flow', style.flow === 'scrolled' ? 'scrolled' : 'paginated')
    renderer.setAttribute('gap', `${style.gap}%`)
    renderer.setAttribute('margin', `${style.margin}px`)
    renderer.setAttribute('max-inline-size', `${style.maxInlineSize}px`)
    renderer.setAttribute('max-column-count', String(style.columns))
    renderer.toggleAttribute('animated', Boolean(style.animated))
    TomeryStyle.apply(document, style)
    for (const { doc } of renderer.getContents?.() ?? []) TomeryStyle.apply(doc, style)
}

const onKey = event => {
    if (event.key === 'Escape') return post({ type: 'escape' })
    if (!view) return
    if (event.key === 'ArrowLeft') { event.preventDefault(); view.goLeft() }
    else if (event.key === 'ArrowRight' || event.key === ' ') { event.preventDefault(); view.goRight() }
}
document.addEventListener('keydown', onKey)

const clickAt = fraction => {
    if (!view) return
    if (fraction < 1 / 3) view.goLeft()
    else if (fraction > 2 / 3) view.goRight()
}

const onSectionLoad = ({ detail: { doc } }) => {
    TomeryStyle.apply(doc, style)
    doc.addEventListener('keydown', onKey)
    doc.addEventListener('click', event => {
        if (!style?.edgeClicks || event.target.closest?.('a[href]')) return
        const width = doc.defaultView?.innerWidth || 1
        const x = event.clientX % width
        clickAt(x / width)
    })
}

const onRelocate = ({ detail }) => {
    const renderer = view.renderer
    const page = Number.isInteger(renderer?.page) && Number.isInteger(renderer?.pages)
        ? { page: renderer.page, pages: Math.max(renderer.pages - 2, 0) } : {}
    post({
        type: 'relocate',
        cfi: String(detail.cfi ?? ''),
        fraction: Number(detail.fraction ?? 0),
        minutesLeftInChapter: Number(detail.time?.section ?? 0),
        chapter: detail.tocItem?.label ?? '',
        href: detail.tocItem?.href ?? '',
        ...page,
    })
}

// The renderer's modules load once per page; a page kept waiting as the spare loads them before a book comes.
let rendererLoad = null
const loadRenderer = () => (rendererLoad ??= Promise.all([import('/foliate/view.js'), import('/foliate/epub.js')]))

const open = async ({ location, fraction, style: value, name }) => {
    style = value
    try {
        try {
            await loadRenderer()
        } catch {
            throw new Error('The reader can\u2019t show books: its renderer, foliate-js, is not installed.')
        }
        const file = await fetchBook(name)
        view = document.createElement('foliate-view')
        document.getElementById('book').append(view)
        view.addEventListener('load', onSectionLoad)
        view.addEventListener('relocate', onRelocate)
        view.addEventListener('external-link', event => {
            event.preventDefault()
            post({ type: 'link', href: String(event.detail?.href ?? '') })
        })
        await view.open(file)
        layout()
        const title = String(view.book?.metadata?.title ?? '')
        if (title) document.title = title
        post({ type: 'opened', title, toc: flatten(view.book?.toc) })
        if (location) await view.init({ lastLocation: location })
        else if (fraction > 0) await view.goToFraction(fraction)
        else await view.init({ showTextStart: false })
    } catch (error) {
        notice(error?.message ?? String(error))
        post({ type: 'failed', message: String(error?.message ?? error) })
    }
}

window.tomery = {
    open,
    async setStyle(value) { style = value; layout() },
    async goTo(href) { await view?.goTo(href) },
    async prev() { await view?.prev() },
    async next() { await view?.next() },
    clickAt,
    // What the page shows now: its applied style, its flow and columns, and the page in the chapter when paged.
    inspect() {
        const renderer = view?.renderer
        const root = document.documentElement
        const paged = Number.isInteger(renderer?.page) && Number.isInteger(renderer?.pages)
        return {
            hasView: Boolean(view),
            location: view?.lastLocation?.cfi ?? '',
            theme: root.dataset.theme ?? '',
            size: style?.size ?? 0,
            lineHeight: style?.lineHeight ?? 0,
            paragraphs: root.classList.contains('tomery-indented') ? 'indented'
                : root.classList.contains('tomery-spaced') ? 'spaced' : 'book',
            align: root.classList.contains('tomery-justified') ? 'justified'
                : root.classList.contains('tomery-left') ? 'left' : 'book',
            flow: renderer?.getAttribute('flow') ?? '',
            columns: renderer?.getAttribute('max-column-count') ?? '',
            ...(paged ? { page: renderer.page, pages: Math.max(renderer.pages - 2, 0) } : {}),
        }
    },
}
// The channel's transport exists only in this frame's script world; the page is ready once the channel is.
const transport = globalThis.qt?.webChannelTransport
if (transport && typeof QWebChannel === 'function')
    new QWebChannel(transport, channel => {
        relay = channel.objects.tomery
        post({ type: 'ready' })
        loadRenderer().catch(() => {})
    })
