// The style preview: the sample text in the style the settings show.
'use strict'
window.preview = {
    setStyle(style) {
        TomeryStyle.apply(document, style)
        const sample = document.getElementById('sample')
        if (sample && typeof style?.margin === 'number') sample.style.setProperty('padding-inline', `${style.margin}px`)
    },
}
