// What the renderer uses and this engine's JavaScript lacks. Loaded before any module.
(() => {
    'use strict'
    const groupInto = (items, key, make, add) => {
        const groups = make()
        let index = 0
        for (const item of items) add(groups, key(item, index++), item)
        return groups
    }
    if (!Object.groupBy)
        Object.groupBy = (items, key) => groupInto(items, key, () => Object.create(null), (groups, k, item) => {
            (groups[k] ??= []).push(item)
        })
    if (!Map.groupBy)
        Map.groupBy = (items, key) => groupInto(items, key, () => new Map(), (groups, k, item) => {
            if (!groups.has(k)) groups.set(k, [])
            groups.get(k).push(item)
        })
    if (!Promise.withResolvers)
        Promise.withResolvers = function () {
            let resolve, reject
            const promise = new this((yes, no) => { resolve = yes; reject = no })
            return { promise, resolve, reject }
        }
    if (!Promise.try)
        Promise.try = function (callback, ...args) {
            return new this(resolve => resolve(callback(...args)))
        }
})()
