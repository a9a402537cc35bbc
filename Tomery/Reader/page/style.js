// Applies the reader's style value to a document through the CSSOM: the rules below are fixed text; every value of
// the style (colours, fonts, numbers) is set as a custom property with setProperty, so none can add a rule.
(() => {
    'use strict'
    const rules = `
html { hyphens: manual; }
html.tomery-hyphens { hyphens: auto; }
html { font-size: calc(var(--tomery-size, 100) * 1%); }
html.tomery-themed, html.tomery-themed body { background: var(--tomery-page) !important; color: var(--tomery-ink) !important; }
html.tomery-themed a:any-link { color: var(--tomery-link) !important; }
html.tomery-font body { font-family: var(--tomery-font); }
html.tomery-font.tomery-fonts body * { font-family: var(--tomery-font) !important; }
html.tomery-bolder body { font-weight: bolder; }
html body { line-height: var(--tomery-line-height); }
html.tomery-everything body * { line-height: var(--tomery-line-height) !important; }
html.tomery-indented p { text-indent: calc(var(--tomery-indent) * 1em) !important; margin-top: 0 !important; margin-bottom: 0 !important; }
html.tomery-indented:not(.tomery-indent-first) :is(h1, h2, h3, h4, h5, h6, hr) + p { text-indent: 0 !important; }
html.tomery-spaced p { text-indent: 0 !important; margin-top: 0.8em !important; margin-bottom: 0.8em !important; }
html.tomery-left p { text-align: start !important; }
html.tomery-justified p { text-align: justify !important; }
html.tomery-dark.tomery-dim img { filter: brightness(0.8); }
html.tomery-dark.tomery-invert img:is([src$=".svg"], [src$=".gif"], [src$=".png"]) { filter: invert(1) hue-rotate(180deg); }
`
    const classes = {
        'tomery-hyphens': s => s.hyphens,
        'tomery-themed': s => s.override !== 'keep' || s.theme !== 'white',
        'tomery-font': s => s.font !== '',
        'tomery-fonts': s => s.override !== 'keep',
        'tomery-everything': s => s.override === 'everything',
        'tomery-bolder': s => s.bolder,
        'tomery-indented': s => s.paragraphs === 'indented',
        'tomery-indent-first': s => s.indentFirst,
        'tomery-spaced': s => s.paragraphs === 'spaced',
        'tomery-left': s => s.align === 'left',
        'tomery-justified': s => s.align === 'justified',
        'tomery-dark': s => s.dark,
        'tomery-dim': s => s.dimImages,
        'tomery-invert': s => s.invertDrawings,
    }
    const text = value => typeof value === 'string' ? value : ''
    const number = value => typeof value === 'number' && Number.isFinite(value) ? String(value) : ''

    const apply = (doc, style) => {
        if (!doc || !style) return
        let sheet = doc.getElementById('tomery-style')
        if (!sheet) {
            sheet = doc.createElement('style')
            sheet.id = 'tomery-style'
            sheet.textContent = rules
            ;(doc.head ?? doc.documentElement).append(sheet)
        }
        const root = doc.documentElement
        for (const [name, test] of Object.entries(classes)) root.classList.toggle(name, Boolean(test(style)))
        const properties = {
            '--tomery-page': text(style.page), '--tomery-ink': text(style.ink), '--tomery-link': text(style.link),
            '--tomery-font': text(style.font), '--tomery-size': number(style.size),
            '--tomery-line-height': number(style.lineHeight), '--tomery-indent': number(style.indent),
        }
        for (const [name, value] of Object.entries(properties)) root.style.setProperty(name, value)
    }
    globalThis.TomeryStyle = { apply }
})()
